// The system object's command-line tokenizer and default log name, as tables; its heaps across a fork.

#include "tests/common/fork_while_held.h"
#include "vyr/mem/allocator.h"
#include "vyr/sys/process.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NVyr;
using NVyr::NStr::CStr;

namespace
{
	std::vector<std::string> fg_Tokenize(char const *_pText)
	{
		CStr Text(_pText);
		mint nArguments = CSystem::fs_TokenizeCommandLine(Text, nullptr);
		std::vector<CStr> Arguments(size_t(nArguments) + 1, CStr("unwritten"));
		EXPECT_EQ(CSystem::fs_TokenizeCommandLine(Text, Arguments.data()), nArguments);
		EXPECT_STREQ(Arguments.back().f_GetStr(), "unwritten") << _pText; // the count was right
		std::vector<std::string> Result;
		for (mint i = 0; i < nArguments; ++i)
			Result.emplace_back(Arguments[size_t(i)].f_GetStr());
		return Result;
	}

	TEST(System, TokenizeCommandLine)
	{
		struct CCase
		{
			char const *m_pText;
			std::vector<std::string> m_Expected;
		} const Cases[] = {
			{"", {}},
			{"a b", {"a", "b"}},
			{"\"with blanks\" x", {"with blanks", "x"}},
			{"a\\\"b", {"a\"b"}}, // an escaped quote does not toggle quoting
			{"\"a\\\" b\"", {"a\" b"}}, // nor inside quotes
			{"a\\\\b", {"a\\b"}}, // two backslashes give one
			{"a\\qb", {"a\\qb"}}, // before anything else both stay
			{"a\\nb", {"a\nb"}}, // backslash n is a line feed
			{"a  b", {"a", "b"}}, // two blanks give no empty argument
			{"a \"\" b", {"a", "", "b"}}, // a pair of quotes between blanks gives one
			{"a b  ", {"a", "b"}}, // trailing blanks give none
			{"a \"\"", {"a"}}, // a pair of quotes at the very end gives none
			{"a\t\r\n\bb", {"a", "b"}}, // every separator
			{"\"a\tb\"", {"a\tb"}}, // separators inside quotes are kept
			{"x\\", {"x\\"}}, // a backslash at the end stays
		};
		for (auto const &Case : Cases)
			EXPECT_EQ(fg_Tokenize(Case.m_pText), Case.m_Expected) << Case.m_pText;
	}

	TEST(System, JoinedCommandLineTokenizesBack)
	{
		// Raw /proc/self/cmdline forms, program first.
		std::vector<std::vector<std::string>> const Cases = {
			{"prog"},
			{"prog", "a", "b"},
			{"prog", "two words", "tab\there"},
			{"prog", "quote\"d", "back\\slash", "line\nfeed", "\\\"both"},
			{"prog", "", "middle", ""},
			{"prog", ""},
			{"prog", "gr\xC3\xBC\xC3\x9F"},
		};
		for (auto const &Arguments : Cases)
		{
			std::string Raw;
			for (auto const &Argument : Arguments)
				Raw.append(Argument).push_back(0);
			CStr Line = NSys::fg_JoinCommandLine(Raw.data(), Raw.size());
			std::vector<std::string> Expected(Arguments.begin() + 1, Arguments.end());
			EXPECT_EQ(fg_Tokenize(Line.f_GetStr()), Expected) << Line.f_GetStr();
		}
	}

	TEST(System, DefaultLogName)
	{
		struct CCase
		{
			char const *m_pApplication;
			char const *m_pExecutable;
			char const *m_pExpected;
		} const Cases[] = {
			{"", "StressTesterD", "StressTester"},
			{"", "Tool_x64", "Tool"},
			{"", "_x", "Vyr"},
			{"", "ServerD_x64.exe", "Server"},
			{"", "BuildDI.exe", "Build"},
			{"", "Debug.exe", "Debug"}, // its first D is not its last character
			{"", "stress_tester", "stress"},
			{"", "appd", "app"},
			{"", "Didi", "Didi"}, // the first DI is not at the end
			{"", "", "Vyr"},
			{"Corvane Stress Tester", "other", "Corvane Stress Tester"},
			{"Named", "ToolD", "Named"}, // the application's own name is taken as it is
		};
		for (auto const &Case : Cases)
		{
			CStr Name = CSystem::fs_GetDefaultLogName(CStr(Case.m_pApplication), CStr(Case.m_pExecutable));
			EXPECT_STREQ(Name.f_GetStr(), Case.m_pExpected) << Case.m_pApplication << " / " << Case.m_pExecutable;
		}
	}

	TEST(System, InitializedAtStartup)
	{
		CSystem &System = CSystem::fs_Get();
		EXPECT_EQ(System.m_StartCount.load(), 1);
		EXPECT_FALSE(System.m_ProgramDirectory.f_IsEmpty());
		// The arguments of this process, without the program.
		std::vector<std::string> Expected = testing::internal::GetArgvs();
		ASSERT_EQ(System.m_Arguments.f_GetLen() + 1, Expected.size());
		for (size_t i = 1; i < Expected.size(); ++i)
			EXPECT_STREQ(System.m_Arguments[i - 1].f_GetStr(), Expected[i].c_str());
	}

	// The library holds its heaps across a fork itself, whether or not the process allocator serves malloc (the
	// sanitizer builds, a program that uses the library without it): a child forked while another thread held
	// the forking thread's arena, or the non-tracked heap, allocates from them at once.
	TEST(SystemHeaps, AChildAllocatesWhileAParentThreadHeldAHeapLock)
	{
		struct CCase
		{
			char const *m_pHeld;
			void (*m_fHold)(NVyrTest::CForkWhileHeld &_Fork);
		};
		// The forking thread's arena, as that thread reads it.
		static NMem::CHeap_Default::CArena *s_pArena = &CSystem::fs_Get().m_DefaultHeap.f_ThreadArena();
		CCase const Cases[] = {
			{"the default heap's arena", [](NVyrTest::CForkWhileHeld &_Fork) {
				 NThread::TCLock Lock(s_pArena->m_Lock);
				 _Fork.f_HoldAcrossFork();
			 }},
			{"the non-tracked heap", [](NVyrTest::CForkWhileHeld &_Fork) {
				 NThread::TCLock Lock(CSystem::fs_Get().m_NonTrackedHeap.m_Lock);
				 _Fork.f_HoldAcrossFork();
			 }},
		};
		for (CCase const &Case : Cases)
		{
			NVyrTest::CChildResult Result = NVyrTest::fg_ForkWhileHeld(
				10 * NVyrTest::fg_DeadlineScale(), Case.m_fHold,
				[] {
					// Past the thread cache: sizes that reach the arena itself.
					for (size_t Size : {size_t(16), size_t(4000), size_t(100000), size_t(4) << 20})
					{
						size_t Asked = Size;
						NMem::CAllocator_Heap::fs_Free(NMem::CAllocator_Heap::fs_Alloc(Asked));
						Asked = Size;
						NMem::CAllocator_NonTrackedHeap::fs_Free(NMem::CAllocator_NonTrackedHeap::fs_Alloc(Asked));
					}
					return 0;
				});
			EXPECT_TRUE(Result.f_Passed()) << Case.m_pHeld << ": " << Result.f_Text();
		}
	}
}
