// Start-up and exit seen from outside: a child program ends in each way a process can end, and the test
// reads its output, its standard error and its end. And a shared object with its own copy of the library.

#include "platform/library.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/startup/startup.h"
#include "vyr/sys/load_library.h"
#include "vyr/process_wide/system.h"

#include "tests/common/child_process.h"
#include "tests/common/sanitizer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <vector>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int64_t VyrLoadLibraryExternal();

using NVyrTest::CChildResult;
using NVyrTest::fg_HasSanitizer;
using NVyrTest::fg_IsThreadSanitizer;

namespace
{
	CChildResult fg_RunChild(std::vector<std::string> const &_Arguments)
	{
		return NVyrTest::fg_RunProgram(VYR_TEST_RUNTIME_CHILD, _Arguments);
	}

	struct CEndCase
	{
		char const *m_pMode;
		char const *m_pOutput;
		char const *m_pReport; // the crash report's message on standard error; null: no report at all
		int m_ExitCode; // -1: ended by SIGKILL
	};

	TEST(StartupExit, EveryWayToEnd)
	{
		CEndCase const Cases[] = {
			// main returns: static destructors, then pre-destruction (priority 128), then final destruction.
			{"order", "static\npre\ndestroy\n", nullptr, 0},
			// A second copy of the library in a loaded object leaves our order alone.
			{"module-order", "static\npre\ndestroy\n", nullptr, 0},
			// exit() inside main destroys the static objects, then finds the destruction out of order.
			{"exit-in-main", "static\n", "Invalid destruction sequence", NVyr::NRuntime::mc_InvalidDestructionExitCode & 0xFF},
			// _exit inside main keeps its code; nothing is destroyed.
			{"_exit-in-main", "", "_exit was called with exit code 3", 3},
			// After main, the same call simply ends the process.
			{"_exit-after-main", "static\n", nullptr, 3},
			{"kill-self", "", "kill was called with signal 9", -1},
			// The main thread leaves with pthread_exit: the last thread's end ends the process in order.
			{"last-thread", "worker\nstatic\npre\ndestroy\n", nullptr, 0},
			// A child of fork may end as it likes.
			{"fork-child-exit", "child 7\nstatic\npre\ndestroy\n", nullptr, 0},
		};
		for (auto const &Case : Cases)
		{
			if (fg_IsThreadSanitizer() && std::string(Case.m_pMode) == "last-thread")
				continue; // the sanitizer's own thread outlives the last thread of the program
			CChildResult Result = fg_RunChild({Case.m_pMode});
			EXPECT_EQ(Result.m_Output, Case.m_pOutput) << Case.m_pMode;
			if (Case.m_pReport)
			{
				EXPECT_NE(Result.m_Error.find(Case.m_pReport), std::string::npos) << Case.m_pMode << ": " << Result.m_Error;
				// The report names its crash log; the sanitizer builds have no reporter, only the line.
				if (!fg_HasSanitizer())
				{
					EXPECT_NE(Result.m_Error.find("/CrashLog_"), std::string::npos) << Case.m_pMode << ": " << Result.m_Error;
				}
			}
			else
				EXPECT_EQ(Result.m_Error.find("CrashLog_"), std::string::npos) << Case.m_pMode << ": " << Result.m_Error;
			if (Case.m_ExitCode < 0)
			{
				EXPECT_TRUE(WIFSIGNALED(Result.m_Status) && WTERMSIG(Result.m_Status) == SIGKILL) << Case.m_pMode;
			}
			else
			{
				EXPECT_TRUE(WIFEXITED(Result.m_Status)) << Case.m_pMode;
				EXPECT_EQ(WEXITSTATUS(Result.m_Status), Case.m_ExitCode) << Case.m_pMode;
			}
		}
	}

	// A child forked after the thread pool and its default actor ran work ends at once, however it ends:
	// the pool's workers stayed in the parent, and neither they nor the actors are waited for.
	TEST(StartupExit, AForkedChildOfAPoolUserEnds)
	{
		struct CCase
		{
			char const *m_pEnd;
			char const *m_pOutput; // the child's lines, then the parent's
		};
		CCase const Cases[] = {
			{"exit", "static\npre\ndestroy\nchild 5\nstatic\npre\ndestroy\n"},
			{"return", "static\npre\ndestroy\nchild 5\nstatic\npre\ndestroy\n"},
			{"_exit", "child 5\nstatic\npre\ndestroy\n"},
		};
		for (CCase const &Case : Cases)
		{
			CChildResult Result = fg_RunChild({"pool-fork", Case.m_pEnd});
			EXPECT_EQ(Result.m_Output, Case.m_pOutput) << Case.m_pEnd;
			// The leak checker's child lists the threads it could not stop: those that stayed in the parent.
			if (fg_HasSanitizer())
				EXPECT_EQ(Result.m_Error.find("Thread pool"), std::string::npos) << Case.m_pEnd << ": " << Result.m_Error;
			else
				EXPECT_EQ(Result.m_Error, "") << Case.m_pEnd;
			EXPECT_TRUE(Result.f_Passed()) << Case.m_pEnd << ": " << Result.f_Text();
		}
	}

	TEST(StartupExit, StateCompleteBeforeMain)
	{
		// The child checks from a static constructor and from main; the arguments come back as given.
		CChildResult Result = fg_RunChild({"state", "two words"});
		EXPECT_EQ(Result.m_Output, "ok\nstatic\npre\ndestroy\n");
		EXPECT_EQ(Result.m_Error, "");
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 0);
	}

	TEST(StartupExit, StateCompleteInThisProcess)
	{
		EXPECT_EQ(NVyr::NRuntime::fg_GetStartupState(), NVyr::NRuntime::EStartupState_Complete);
		EXPECT_FALSE(NVyr::NRuntime::fg_IsLibrary());
		EXPECT_FALSE(NVyr::NRuntime::fg_IsExitAllowed()); // main runs
	}

	template <typename t_CFunction>
	t_CFunction fg_Function(void *_pLibrary, char const *_pName)
	{
		auto fFunction = reinterpret_cast<t_CFunction>(NVyr::NPlatform::fg_GetLibraryFunction(_pLibrary, _pName));
		EXPECT_NE(fFunction, nullptr) << _pName;
		return fFunction;
	}

	TEST(LoadLibrary, CountsAnnouncementsOfItsOwnCopy)
	{
		struct sigaction Before;
		sigaction(SIGSEGV, nullptr, &Before);
		void *pModule = NVyr::NSys::fg_LoadLibrary(NVyr::NStr::CStrNonTracked(VYR_TEST_RUNTIME_MODULE));
		ASSERT_NE(pModule, nullptr);

		// The module's start-up ran in its own copy, as a library; its crash handler did not replace ours.
		EXPECT_EQ(fg_Function<int64_t (*)()>(pModule, "VyrTestModule_StartupState")(), NVyr::NRuntime::EStartupState_Complete * 10 + 1);
		EXPECT_NE(fg_Function<void *(*)()>(pModule, "VyrTestModule_System")(), static_cast<void *>(&NVyr::CSystem::fs_Get()));
		struct sigaction After;
		sigaction(SIGSEGV, nullptr, &After);
		EXPECT_EQ(After.sa_handler, Before.sa_handler);
		// Our own count is not the module's.
		auto fLoad = fg_Function<int64_t (*)()>(pModule, "VyrLoadLibraryExternal");
		auto fFree = fg_Function<int64_t (*)()>(pModule, "VyrFreeLibraryExternal");
		ASSERT_NE(reinterpret_cast<void *>(fLoad), reinterpret_cast<void *>(&VyrLoadLibraryExternal));

		// The loader's announcement took the count from -1 to 0; a second load makes 1; the free back to 0
		// runs the module's runtime shutdown, which stops its worker.
		fg_Function<void (*)()>(pModule, "VyrTestModule_StartWorker")();
		EXPECT_EQ(fLoad(), 0);
		EXPECT_EQ(fFree(), 1);
		EXPECT_EQ(fg_Function<int (*)()>(pModule, "VyrTestModule_JoinWorker")(), 1);
		EXPECT_EQ(fFree(), 0); // down to -1: no second shutdown
		EXPECT_EQ(fLoad(), -1);
		EXPECT_TRUE(NVyr::NPlatform::fg_FreeLibrary(pModule));
	}

	TEST(LoadLibrary, MissingLibraryGivesNull)
	{
		EXPECT_EQ(NVyr::NSys::fg_LoadLibrary(NVyr::NStr::CStrNonTracked("/nonexistent/libnothing.so")), nullptr);
		EXPECT_NE(NVyr::NPlatform::fg_LibraryErrorText(), nullptr);
	}
}
