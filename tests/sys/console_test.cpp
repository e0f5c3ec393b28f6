// The console writer: pieces of at most 2047 bytes, text re-encoded as UTF-8 unless it is unspecified,
// nothing written to a closed handle.

#include "vyr/sys/console.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
	using namespace NVyr::NStr;

	// Each write arrives as one packet, so the test sees the pieces.
	struct CPacketPipe
	{
		int m_Ends[2];
		CPacketPipe() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_Ends), 0); }
		~CPacketPipe()
		{
			close(m_Ends[0]);
			if (m_Ends[1] >= 0)
				close(m_Ends[1]);
		}
		std::vector<std::string> f_Read()
		{
			close(m_Ends[1]);
			m_Ends[1] = -1;
			std::vector<std::string> Packets;
			char Buffer[8192];
			for (ssize_t n; (n = recv(m_Ends[0], Buffer, sizeof(Buffer), 0)) > 0;)
				Packets.emplace_back(Buffer, size_t(n));
			return Packets;
		}
	};

	TEST(Console, WritesInPieces)
	{
		CPacketPipe Pipe;
		std::string Text(5000, 'x');
		Text[0] = 'a';
		Text.back() = 'z';
		NVyr::NSys::fg_Console_Write(CStrNonTracked(Text.c_str()), Pipe.m_Ends[1]);
		auto Packets = Pipe.f_Read();
		ASSERT_EQ(Packets.size(), 3u);
		EXPECT_EQ(Packets[0].size(), 2047u);
		EXPECT_EQ(Packets[1].size(), 2047u);
		EXPECT_EQ(Packets[2].size(), 906u);
		EXPECT_EQ(Packets[0] + Packets[1] + Packets[2], Text);
	}

	TEST(Console, EncodingByTag)
	{
		struct CCase
		{
			EStrEncoding m_Tag;
			char const *m_pText;
			char const *m_pExpected;
		} const Cases[] = {
			{EStrEncoding_CodePoint, "gr\xFC\xDF", "gr\xC3\xBC\xC3\x9F"}, // code points become UTF-8
			{EStrEncoding_Utf, "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"}, // UTF-8 stays
			{EStrEncoding_Unspecified, "gr\xFC\xDF", "gr\xFC\xDF"}, // bytes go out as they are
		};
		for (auto const &Case : Cases)
		{
			CPacketPipe Pipe;
			CStrNonTracked Text(Case.m_pText, Case.m_Tag);
			Text.f_SetEncoding(Case.m_Tag); // an unspecified source keeps the string's own tag otherwise
			NVyr::NSys::fg_Console_Write(Text, Pipe.m_Ends[1]);
			auto Packets = Pipe.f_Read();
			ASSERT_EQ(Packets.size(), 1u);
			EXPECT_EQ(Packets[0], Case.m_pExpected);
			EXPECT_STREQ(Text.f_GetStr(), Case.m_pText); // the caller's text is left alone
		}
	}

	TEST(Console, ClosedHandleGetsNothing)
	{
		int Ends[2];
		ASSERT_EQ(pipe(Ends), 0);
		close(Ends[0]);
		close(Ends[1]);
		NVyr::NSys::fg_Console_Write(CStrNonTracked("lost"), Ends[1]); // no crash, no report
		NVyr::NSys::fg_Console_Write(CStrNonTracked(""), NVyr::NSys::mc_StdOutputHandle);
	}
}
