/*
 * Exercises a growable in-memory byte stream through one position shared by reads and writes.
 * Writes extend the length and double the storage when needed, while reads must stay within the
 * length. The position may lie beyond the end, so the tests look at position, length and capacity
 * separately. Refused calls are checked by their message and by the state they leave behind. Since
 * reading and writing move the same position, a test sets it back before it reads what it wrote.
 */
#include "vyr/stream/binary_stream_memory.h"
#include "tests/common/exception_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace NVyr;
using NStream::CBinaryStreamMemory;

namespace
{
	// The expected messages. Comparing the text shows which check refused a call, for example a
	// bad count or a read past the end.
	std::string const mc_PositionLimit = "Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max";
	std::string const mc_CountLimit = "Byte counts are limited to 0 -> TCLimitsInt<mint>::mc_Max";
	std::string const mc_Overrun = "End of stream Overrun";

	// Reads exactly the given count from the current position and advances it. A short read
	// throws, so no partial text is returned.
	std::string fg_Read(NStream::CBinaryStream &_Stream, int64_t _Count)
	{
		std::string Text(size_t(_Count), '\0');
		_Stream.f_ConsumeBytes(Text.data(), _Count);
		return Text;
	}

	void fg_Write(NStream::CBinaryStream &_Stream, std::string const &_Text) { _Stream.f_FeedBytes(_Text.data(), int64_t(_Text.size())); }

	using NVyrTest::fg_MessageOf;
}

TEST(BinaryStreamMemory, GrowsFrom2048ByDoubling)
{
	CBinaryStreamMemory Stream;
	EXPECT_EQ(Stream.f_GetCapacity(), 0);
	EXPECT_EQ(Stream.f_GetData(), nullptr);
	fg_Write(Stream, "0123456789");
	// The first write reserves 2048 bytes although only 10 are needed. 3010 bytes then need 4096,
	// and 3010 + 1087 = 4097 is one too many for that, so the storage doubles to 8192.
	EXPECT_EQ(Stream.f_GetCapacity(), 2048);
	fg_Write(Stream, std::string(3000, 'a'));
	EXPECT_EQ(Stream.f_GetCapacity(), 4096);
	EXPECT_EQ(Stream.f_GetLength(), 3010);
	fg_Write(Stream, std::string(1087, 'b')); // exactly 4097
	EXPECT_EQ(Stream.f_GetCapacity(), 8192);
	Stream.f_SetPosition(0);
	EXPECT_EQ(fg_Read(Stream, 10), "0123456789") << "content survives growth";
	Stream.f_SetPosition(4096);
	EXPECT_EQ(fg_Read(Stream, 1), "b");

	// Going back to 0 reuses the storage.
	unsigned char const *pData = Stream.f_GetData();
	Stream.f_SetPosition(0);
	fg_Write(Stream, std::string(4000, 'c'));
	EXPECT_EQ(Stream.f_GetData(), pData);
	EXPECT_EQ(Stream.f_GetCapacity(), 8192);
	// Overwriting the first 4000 bytes does not shorten the stream: the length stays at 4097 and
	// only the position shows where the write ended.
	EXPECT_EQ(Stream.f_GetLength(), 4097);
	EXPECT_EQ(Stream.f_GetPosition(), 4000);
}

TEST(BinaryStreamMemory, ReadsStopAtTheEnd)
{
	CBinaryStreamMemory Stream;
	fg_Write(Stream, "abcdefghij");
	Stream.f_SetPosition(4);
	EXPECT_FALSE(Stream.f_IsAtEndOfStream());
	EXPECT_EQ(fg_Read(Stream, 6), "efghij");
	EXPECT_TRUE(Stream.f_IsAtEndOfStream());
	char Byte = 'z';
	EXPECT_EQ(fg_MessageOf([&] { Stream.f_ConsumeBytes(&Byte, 1); }), mc_Overrun);
	// A refused read must touch neither the destination nor the position, so the caller can go on
	// from where it was.
	EXPECT_EQ(Byte, 'z');
	EXPECT_EQ(Stream.f_GetPosition(), 10);

	Stream.f_SetPositionFromEnd(-4);
	EXPECT_EQ(Stream.f_GetPosition(), 6);
	Stream.f_AddPosition(-6);
	EXPECT_EQ(Stream.f_GetPosition(), 0);
	EXPECT_TRUE(Stream.f_IsValidPosition(9));
	// Valid means that a byte exists there, which for length 10 is 0 to 9. Position 10 can be set,
	// but it is not valid in this sense.
	EXPECT_FALSE(Stream.f_IsValidPosition(10));
	EXPECT_FALSE(Stream.f_IsValidPosition(-1));

	Stream.f_SetPosition(12); // past the end is a legal position, but nothing can be read there
	EXPECT_TRUE(Stream.f_IsAtEndOfStream());
	EXPECT_EQ(fg_MessageOf([&] { Stream.f_ConsumeBytes(&Byte, 1); }), mc_Overrun);
	// Even a count of 0 is refused here, because the position 12 is already past the length 10.
	EXPECT_EQ(fg_MessageOf([&] { Stream.f_ConsumeBytes(&Byte, 0); }), mc_Overrun);
}

TEST(BinaryStreamMemory, SetLengthZeroFillsAndTruncates)
{
	CBinaryStreamMemory Stream;
	fg_Write(Stream, "xxxxxxxxxx");
	Stream.f_SetPosition(2);
	Stream.f_SetLength(4);
	EXPECT_EQ(Stream.f_GetLength(), 4);
	EXPECT_EQ(Stream.f_GetPosition(), 2) << "truncation does not move the position";
	Stream.f_SetPosition(8);
	Stream.f_SetLength(3);
	// The position is now 5 bytes past the end and stays there; f_SetLength changes the length
	// only.
	EXPECT_EQ(Stream.f_GetPosition(), 8);

	Stream.f_SetLength(3000); // beyond the first reservation, position before the old end
	EXPECT_EQ(Stream.f_GetCapacity(), 4096);
	Stream.f_SetPosition(0);
	// Bytes 3 to 9 held x before the two truncations. They must read as zero now, so growing has
	// to clear the storage that the length takes in again.
	EXPECT_EQ(fg_Read(Stream, 3000), std::string("xxx") + std::string(2997, '\0'));

	// A write past the end leaves no stale bytes in between.
	CBinaryStreamMemory Gapped;
	fg_Write(Gapped, std::string(100, 'y'));
	Gapped.f_SetLength(10);
	Gapped.f_SetPosition(20);
	// Bytes 10 to 19 still held y in the storage when the length was cut to 10. The write at 20
	// must clear this gap before the length becomes 21.
	fg_Write(Gapped, "z");
	EXPECT_EQ(Gapped.f_GetLength(), 21);
	Gapped.f_SetPosition(0);
	EXPECT_EQ(fg_Read(Gapped, 21), std::string(10, 'y') + std::string(10, '\0') + "z");
}

// Arithmetic on positions and counts that would overflow or go negative is refused, with nothing changed.
TEST(BinaryStreamMemory, OutOfRangeArithmeticIsRefused)
{
	struct CCase
	{
		char const *m_pName;
		int64_t m_StartPosition;
		std::function<void(CBinaryStreamMemory &)> m_fAction;
		// Refers to one of the constants above, which outlive the table. The same overflow of
		// position plus count gives the position message on a write but the overrun message on a
		// read.
		std::string const &m_Expect;
	};
	char Buffer[16] = {};
	CCase const Cases[] = {
		{"negative position", 0, [](auto &_Stream) { _Stream.f_SetPosition(-1); }, mc_PositionLimit},
		{"position plus count overflows on write", INT64_MAX - 1, [&](auto &_Stream) { _Stream.f_FeedBytes(Buffer, 3); }, mc_PositionLimit},
		{"position plus count overflows on read", INT64_MAX - 1, [&](auto &_Stream) { _Stream.f_ConsumeBytes(Buffer, 3); }, mc_Overrun},
		{"negative count on read", 4, [&](auto &_Stream) { _Stream.f_ConsumeBytes(Buffer, -2); }, mc_CountLimit},
		{"negative count on write", 4, [&](auto &_Stream) { _Stream.f_FeedBytes(Buffer, -2); }, mc_CountLimit},
		{"huge negative count on read", 4, [&](auto &_Stream) { _Stream.f_ConsumeBytes(Buffer, INT64_MIN); }, mc_CountLimit},
		{"added offset overflows", 5, [](auto &_Stream) { _Stream.f_AddPosition(INT64_MAX); }, mc_PositionLimit},
		{"added offset below zero", 5, [](auto &_Stream) { _Stream.f_AddPosition(-6); }, mc_PositionLimit},
		{"offset from end below zero", 5, [](auto &_Stream) { _Stream.f_SetPositionFromEnd(INT64_MIN); }, mc_PositionLimit},
		{"offset from end overflows", 5, [](auto &_Stream) { _Stream.f_SetPositionFromEnd(INT64_MAX); }, mc_PositionLimit},
		{"negative length", 5, [](auto &_Stream) { _Stream.f_SetLength(-1); }, mc_PositionLimit},
		{"negative count from another stream", 5, [](auto &_Stream) { CBinaryStreamMemory Other; _Stream.f_FeedFromStream(Other, -1); }, mc_CountLimit},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CBinaryStreamMemory Stream;
		fg_Write(Stream, "0123456789");
		// Runs before the checked action and must succeed even for INT64_MAX - 1, since a position
		// far past the end is legal by itself.
		Stream.f_SetPosition(Case.m_StartPosition);
		EXPECT_EQ(fg_MessageOf([&] { Case.m_fAction(Stream); }), Case.m_Expect);
		// Position, length and capacity must all be as before, so the ranges have to be checked
		// before anything is moved or reserved.
		EXPECT_EQ(Stream.f_GetPosition(), Case.m_StartPosition);
		EXPECT_EQ(Stream.f_GetLength(), 10);
		EXPECT_EQ(Stream.f_GetCapacity(), 2048);
	}
}

namespace
{
	// Records the size of every read taken from it.
	class CRecordingStream : public CBinaryStreamMemory
	{
	public:
		void f_ConsumeBytes(void *_pDestination, int64_t _Count) override
		{
			// Recorded before the base class reads, so that a read that throws is listed too.
			m_Reads.push_back(_Count);
			CBinaryStreamMemory::f_ConsumeBytes(_pDestination, _Count);
		}
		std::vector<int64_t> m_Reads;
	};
}

TEST(BinaryStreamMemory, FeedFromStreamCopiesInChunks)
{
	std::string Text;
	for (int i = 0; i < 2600; ++i)
		Text += char('a' + i % 26);
	CRecordingStream Source;
	fg_Write(Source, Text);
	Source.f_SetPosition(50);

	CBinaryStreamMemory Destination;
	fg_Write(Destination, "head:");
	Destination.f_FeedFromStream(Source, 2500);
	// 2500 bytes are taken in steps of at most 1024, starting at the source's current position:
	// 1024 + 1024 + 452, which moves it from 50 to 2550.
	EXPECT_EQ(Source.m_Reads, (std::vector<int64_t>{1024, 1024, 452}));
	EXPECT_EQ(Source.f_GetPosition(), 2550);
	EXPECT_EQ(Destination.f_GetLength(), 2505);
	Destination.f_SetPosition(0);
	EXPECT_EQ(fg_Read(Destination, 2505), "head:" + Text.substr(50, 2500));

	// A source that runs dry part-way: the chunks copied so far stay.
	Source.f_SetPosition(1100);
	Source.m_Reads.clear();
	CBinaryStreamMemory Partial;
	EXPECT_EQ(fg_MessageOf([&] { Partial.f_FeedFromStream(Source, 2000); }), mc_Overrun);
	// The source has 1500 bytes left from 1100. The first chunk moves it to 2124, where 476
	// remain, so the request for 976 fails as a whole and adds nothing to the destination.
	EXPECT_EQ(Source.m_Reads, (std::vector<int64_t>{1024, 976}));
	EXPECT_EQ(Source.f_GetPosition(), 2124);
	EXPECT_EQ(Partial.f_GetLength(), 1024);
}

// Bytes fed from the stream's own buffer: once where the feed moves the buffer, once overlapping in place.
TEST(BinaryStreamMemory, FeedsItsOwnBytes)
{
	// Exactly the first reservation, so the next byte written forces the storage to grow.
	std::string Pattern(2048, '\0');
	for (size_t i = 0; i < Pattern.size(); ++i)
		Pattern[i] = char(i * 7 + i / 256);
	CBinaryStreamMemory Stream;
	fg_Write(Stream, Pattern);
	ASSERT_EQ(Stream.f_GetCapacity(), 2048);
	// The source pointer refers to the storage that this call must replace to reach 4096 bytes.
	// The old bytes have to be copied before that storage is released.
	Stream.f_FeedBytes(Stream.f_GetData(), 2048);
	EXPECT_EQ(Stream.f_GetCapacity(), 4096);
	Stream.f_SetPosition(0);
	EXPECT_EQ(fg_Read(Stream, 4096), Pattern + Pattern);

	Stream.f_SetPosition(1);
	// Bytes 0 to 99 go to 1 to 100 in the same storage. A simple forward copy would spread the
	// first byte over the whole range, so the copy must handle overlap.
	Stream.f_FeedBytes(Stream.f_GetData(), 100);
	Stream.f_SetPosition(0);
	EXPECT_EQ(fg_Read(Stream, 101), Pattern.substr(0, 1) + Pattern.substr(0, 100));
}
