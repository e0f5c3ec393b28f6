// The hang detector's cycle on a clock the test moves, and its thread's start and destruction.

#include "vyr/runtime/deadlock_detector.h"

#include "test_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{
	using NVyr::NRuntime::CDeadlockDetector;
	using NVyr::NStr::CStr;

	double g_FakeNow = 0.0;

	constexpr double mc_Timeout = 5.0;

	// Drives the cycle by hand and records what a hang did instead of breaking into the crash reporter.
	class CTestDetector : public CDeadlockDetector
	{
	public:
		explicit CTestDetector(bool _bUnattended = false, bool _bKeepWaiting = true, double _Timeout = mc_Timeout)
			: CDeadlockDetector([]() noexcept { return g_FakeNow; })
			, m_bUnattended(_bUnattended)
			, m_bKeepWaiting(_bKeepWaiting)
		{
			f_SetTimeout(_Timeout);
			g_FakeNow = 0.0;
			fp_Begin(0.0);
		}
		~CTestDetector() override { fp_StopForDestruction(); }

		// Cycles every 2 s up to _Until; false once a hang was seen.
		bool f_RunUntil(double _Until, bool _bAlive)
		{
			for (; g_FakeNow + 2.0 <= _Until;)
			{
				g_FakeNow += 2.0;
				if (_bAlive)
					f_Alive();
				fp_Check(g_FakeNow);
				if (m_nHangs)
					return false;
			}
			return true;
		}
		void f_Check() { fp_Check(g_FakeNow); }

		int m_nHangs = 0;
		int m_nQuestions = 0;
		int m_nBreaks = 0;
		CStr m_Caption;
		CStr m_Question;

	protected:
		bool fp_OnHang(CStr const &_Caption, CStr const &_Question) override
		{
			++m_nQuestions;
			m_Caption = _Caption;
			m_Question = _Question;
			return m_bKeepWaiting;
		}
		CStr fp_GetApplicationName() override { return CStr("Tester"); }
		bool fp_IsUnattended() override
		{
			++m_nHangs;
			return m_bUnattended;
		}
		void fp_Break() override { ++m_nBreaks; }

	private:
		bool m_bUnattended;
		bool m_bKeepWaiting;
	};

	TEST(HangDetector, OverdueHeartbeatIsAHang)
	{
		CTestDetector Detector;
		EXPECT_TRUE(Detector.f_RunUntil(60.0, true));
		EXPECT_FALSE(Detector.f_RunUntil(80.0, false));
		EXPECT_LE(g_FakeNow, 60.0 + mc_Timeout + 4.0);
		EXPECT_STREQ(Detector.m_Caption.f_GetStr(), "Tester is not responding");
		EXPECT_EQ(std::string(Detector.m_Question.f_GetStr()).find("Tester is not responding. This might be temporary.\n\n"
																   "Would you like to continue waiting for Tester to respond?"),
			0u);
		// Keep waiting: the heartbeat counts afresh.
		Detector.m_nHangs = 0;
		EXPECT_TRUE(Detector.f_RunUntil(g_FakeNow + 4.0, false));
		EXPECT_TRUE(Detector.f_IsNotResponding());
		Detector.f_Alive();
		EXPECT_FALSE(Detector.f_IsNotResponding());
	}

	TEST(HangDetector, ReportLongerThanTheTimeoutIsNoHang)
	{
		// The report runs in this executable, or in a loaded module with its own copy of the library: the
		// counter is the process's.
		CTestModule Module;
		ASSERT_TRUE(Module.f_IsLoaded()) << NVyr::NPlatform::fg_LibraryErrorText();
		struct CCase
		{
			char const *m_pWhere;
			void (*m_fSuspend)();
			void (*m_fResume)();
		};
		CCase const Cases[] = {
			{"here", [] { NVyr::NRuntime::fg_SuspendDeadlockDetection(); }, [] { NVyr::NRuntime::fg_ResumeDeadlockDetection(); }},
			{"module", Module.f_Function<void (*)()>("VyrTestModule_SuspendDeadlockDetection"),
				Module.f_Function<void (*)()>("VyrTestModule_ResumeDeadlockDetection")},
		};
		for (CCase const &Case : Cases)
		{
			CTestDetector Detector;
			Detector.f_RunUntil(10.0, true);
			Case.m_fSuspend();
			// The last time-out under the report resets the heartbeat at 50: 56 is 6 s past it.
			bool bQuiet = Detector.f_RunUntil(56.0, false);
			Case.m_fResume();
			EXPECT_TRUE(bQuiet) << Case.m_pWhere;
			EXPECT_EQ(Detector.m_nQuestions, 0) << Case.m_pWhere;
			// The report's end is a heartbeat: the next cycles find nothing overdue.
			EXPECT_TRUE(Detector.f_RunUntil(g_FakeNow + mc_Timeout, false)) << Case.m_pWhere;
			EXPECT_FALSE(Detector.f_RunUntil(g_FakeNow + 20.0, false)) << Case.m_pWhere;
		}
	}

	// The detector's own cycle is 2 s: with a time-out of that order or shorter, each cycle is no pause.
	TEST(HangDetector, StallLongerThanAnyTimeoutIsAHang)
	{
		for (double Timeout : {1.0, 2.0, 3.0, 4.0, 5.0, 30.0})
		{
			CTestDetector Detector(false, true, Timeout);
			EXPECT_TRUE(Detector.f_RunUntil(10.0, true)) << Timeout;
			double const Stall = g_FakeNow;
			EXPECT_FALSE(Detector.f_RunUntil(Stall + Timeout + 30.0, false)) << Timeout;
			EXPECT_GT(g_FakeNow - Stall, Timeout) << Timeout;
			EXPECT_LE(g_FakeNow - Stall, Timeout + 2.0) << Timeout;
		}
	}

	TEST(HangDetector, SleepIsNoHang)
	{
		CTestDetector Detector;
		Detector.f_RunUntil(10.0, true);
		// The machine sleeps an hour: the detector's next cycle comes an hour late.
		g_FakeNow += 3600.0;
		Detector.f_Check();
		EXPECT_TRUE(Detector.f_RunUntil(g_FakeNow + 2.0, false));
		EXPECT_EQ(Detector.m_nQuestions, 0);
		// Once awake, a missing heartbeat counts again.
		EXPECT_FALSE(Detector.f_RunUntil(g_FakeNow + 20.0, false));
	}

	TEST(HangDetector, UnattendedOrAnsweredBreaksIntoTheReporter)
	{
		struct CCase
		{
			bool m_bUnattended;
			bool m_bKeepWaiting;
			int m_nQuestions;
			int m_nBreaks;
		};
		CCase const Cases[] = {
			{true, true, 0, 1}, // nobody to ask
			{false, false, 1, 1}, // "Create error report"
			{false, true, 1, 0}, // "Continue waiting"
		};
		for (auto const &Case : Cases)
		{
			CTestDetector Detector(Case.m_bUnattended, Case.m_bKeepWaiting);
			EXPECT_FALSE(Detector.f_RunUntil(30.0, false));
			EXPECT_EQ(Detector.m_nQuestions, Case.m_nQuestions) << Case.m_bUnattended << Case.m_bKeepWaiting;
			EXPECT_EQ(Detector.m_nBreaks, Case.m_nBreaks) << Case.m_bUnattended << Case.m_bKeepWaiting;
		}
	}

	TEST(HangDetector, DestroyedWhileRunning)
	{
		// The body waits on the lock and the wake object: the destructor must stop it before they go.
		for (int i = 0; i < 3; ++i)
		{
			{
				NVyr::NRuntime::CRuntimeDeadlockDetector Detector;
				Detector.f_SetTimeout(60.0);
				Detector.f_Start(NVyr::NThread::CThread::mc_PriorityNormal, 0, 0, false, true);
				Detector.f_Alive();
				if (i == 0)
				{
					std::ifstream Comm("/proc/self/task/" + std::to_string(Detector.f_GetThreadId()) + "/comm");
					std::string Name;
					std::getline(Comm, Name);
					EXPECT_EQ(Name, "Vyr_Run~etector");
				}
			}
		}
	}
}
