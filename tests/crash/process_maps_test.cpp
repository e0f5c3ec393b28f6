// The lines of /proc/self/maps as the crash writer reads them: bounds, permissions, the file or label, and a
// text cut anywhere never read past its end.

#include "vyr/crash/process_maps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
	using NVyr::NRuntime::CMapsLine;
	using NVyr::NRuntime::fg_ParseMapsLine;

	std::vector<CMapsLine> fg_ParseAll(std::string const &_Text)
	{
		std::vector<CMapsLine> Lines;
		for (char const *p = _Text.data(), *pEnd = _Text.data() + _Text.size(); p < pEnd;)
		{
			Lines.emplace_back();
			p = fg_ParseMapsLine(p, pEnd, Lines.back());
		}
		return Lines;
	}

	std::string fg_Path(CMapsLine const &_Line)
	{
		return _Line.m_pPath ? std::string(_Line.m_pPath, _Line.m_PathLength) : std::string("-");
	}

	TEST(ProcessMaps, LinesOfEachKind)
	{
		struct CCase
		{
			char const *m_pLine;
			uint64_t m_Start;
			uint64_t m_End;
			char const *m_pPermissions; // r, w, x or '-' each
			char const *m_pPath; // "-": none
			char const *m_pLabel; // null: none
		};
		CCase const aCases[] = {
			{"55d0c8a00000-55d0c8a2b000 r--p 00000000 08:01 1234  /usr/bin/a program (deleted)", 0x55d0c8a00000, 0x55d0c8a2b000, "r--",
				"/usr/bin/a program (deleted)", nullptr},
			{"7ffc1a2b0000-7ffc1a2d1000 rw-p 00000000 00:00 0                          [stack]", 0x7ffc1a2b0000, 0x7ffc1a2d1000, "rw-", "-", "[stack]"},
			{"7f0000001000-7f0000002000 ---p 00000000 00:00 0 ", 0x7f0000001000, 0x7f0000002000, "---", "-", nullptr},
			{"7f0000002000-7f0000003000 r-xp 00000000 00:00 0 [vdso]", 0x7f0000002000, 0x7f0000003000, "r-x", "-", "[vdso]"},
			{"7f0000003000-7f0000004000 r--p 00000000 00:00 0 [vvar_vclock]", 0x7f0000003000, 0x7f0000004000, "r--", "-", "[vvar_vclock]"},
			{"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]", 0xffffffffff600000, 0xffffffffff601000, "--x", "-", "[vsyscall]"},
			{"7f0000004000-7f0000005000 rw-s 00000000 00:01 7 /memfd:name (deleted)", 0x7f0000004000, 0x7f0000005000, "rw-", "/memfd:name (deleted)", nullptr},
		};
		for (CCase const &Case : aCases)
		{
			SCOPED_TRACE(Case.m_pLine);
			std::string const Text = std::string(Case.m_pLine) + "\n"; // the lines point into it
			std::vector<CMapsLine> const Lines = fg_ParseAll(Text);
			ASSERT_EQ(Lines.size(), 1u);
			CMapsLine const &Line = Lines[0];
			EXPECT_EQ(Line.m_Start, Case.m_Start);
			EXPECT_EQ(Line.m_End, Case.m_End);
			EXPECT_EQ(Line.m_bRead, Case.m_pPermissions[0] == 'r');
			EXPECT_EQ(Line.m_bWrite, Case.m_pPermissions[1] == 'w');
			EXPECT_EQ(Line.m_bExecute, Case.m_pPermissions[2] == 'x');
			EXPECT_EQ(fg_Path(Line), Case.m_pPath);
			if (Case.m_pLabel)
				EXPECT_TRUE(Line.f_IsLabel(Case.m_pLabel));
			else
				EXPECT_EQ(Line.m_pLabel, nullptr);
			// The dump skips [vvar]: no other label is taken for it.
			EXPECT_FALSE(Line.f_IsLabel("[vvar]"));
		}
	}

	// Cut after every byte: whatever is read stays inside the text, and the lines before the cut are whole.
	TEST(ProcessMaps, TextCutAnywhereStaysInside)
	{
		std::string const Text = "1000-2000 r-xp 00000000 08:01 5 /lib/one.so\n3000-4000 rw-p 00000000 00:00 0 [heap]\n5000-6000 r--p 0 0 0 /x";
		for (size_t Cut = 0; Cut <= Text.size(); ++Cut)
		{
			SCOPED_TRACE(Cut);
			// A copy of exactly the cut length: the address sanitizer sees any read past it.
			std::vector<char> const Part(Text.begin(), Text.begin() + ptrdiff_t(Cut));
			std::vector<CMapsLine> Lines;
			char const *pEnd = Part.data() + Part.size();
			for (char const *p = Part.data(); p < pEnd;)
			{
				Lines.emplace_back();
				p = fg_ParseMapsLine(p, pEnd, Lines.back());
				ASSERT_GT(p, Part.data());
				CMapsLine const &Line = Lines.back();
				if (Line.m_pPath)
				{
					EXPECT_LE(Line.m_pPath + Line.m_PathLength, pEnd);
				}
				if (Line.m_pLabel)
				{
					EXPECT_LE(Line.m_pLabel + Line.m_LabelLength, pEnd);
				}
			}
			if (Cut > Text.find('\n'))
			{
				ASSERT_GE(Lines.size(), 1u);
				EXPECT_EQ(fg_Path(Lines[0]), "/lib/one.so");
				EXPECT_EQ(Lines[0].m_End, 0x2000u);
			}
		}
	}

	// The process's own mappings: ascending, each non-empty, and the executable's text among them.
	TEST(ProcessMaps, OwnMappingsAreOrderedAndHoldThisCode)
	{
		std::ifstream File("/proc/self/maps");
		std::stringstream Stream;
		Stream << File.rdbuf();
		std::string const Text = Stream.str();
		std::vector<CMapsLine> const Lines = fg_ParseAll(Text);
		ASSERT_FALSE(Lines.empty());
		uint64_t const Code = reinterpret_cast<uint64_t>(&fg_ParseAll);
		bool bCodeFound = false;
		for (size_t i = 0; i < Lines.size(); ++i)
		{
			EXPECT_LT(Lines[i].m_Start, Lines[i].m_End);
			if (i)
			{
				EXPECT_LE(Lines[i - 1].m_End, Lines[i].m_Start);
			}
			if (Code >= Lines[i].m_Start && Code < Lines[i].m_End)
			{
				bCodeFound = true;
				EXPECT_TRUE(Lines[i].m_bRead && Lines[i].m_bExecute);
				EXPECT_NE(Lines[i].m_pPath, nullptr);
			}
		}
		EXPECT_TRUE(bCodeFound);
	}
}
