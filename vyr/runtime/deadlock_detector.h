#pragma once
// The hang detector: a watchdog thread that expects the program's heartbeat (f_Alive) at least once per
// time-out. When the heartbeat is overdue it says "{} is not responding" on standard error and in the
// system log and asks its hang handler whether to keep waiting; unattended, or when the handler says no,
// it breaks into the crash reporter, whose report then has a breakpoint record. There is no dialog here.
//
// Crash reports suspend detection (the process-wide suspend counter): a report that takes longer than
// the time-out is no hang, and the heartbeat counts afresh once the last report ends. Gaps in the
// detector's own schedule (a machine asleep) are added to a pause allowance rather than counted.

#include "vyr/str/str.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NRuntime
{
	// Around every crash report: detection pauses while the counter is above 0. The counter is one for the
	// whole process: every module built on the library counts in the one published as the process atom
	// "VyrDeadLockAtom", so a report in one module pauses the detectors of all.
	void fg_SuspendDeadlockDetection() noexcept;
	void fg_ResumeDeadlockDetection() noexcept;
	// Finds or publishes the process's counter; the installation calls it, before any signal handler can
	// count. Later calls cost one load.
	void fg_ShareDeadlockDetectionCounter() noexcept;

	class CDeadlockDetector : public NThread::CThread
	{
	public:
		// Seconds on a clock that never goes back; tests give their own.
		using FClock = double (*)() noexcept;
		[[nodiscard]] static double fs_MonotonicSeconds() noexcept;

		// _TimeFactor is the library's time scale: waits are divided by it, time-outs multiplied.
		explicit CDeadlockDetector(FClock _fClock = fs_MonotonicSeconds, double _TimeFactor = 1.0) noexcept;
		// Stops and joins the thread before the lock and the wake object go.
		~CDeadlockDetector() override;

		// The heartbeat; any thread.
		void f_Alive() noexcept;
		// Half the time-out has passed without a heartbeat.
		[[nodiscard]] bool f_IsNotResponding() noexcept;
		// Seconds; set before f_Start.
		void f_SetTimeout(double _Seconds) noexcept { m_Timeout = _Seconds; }

		[[nodiscard]] NStr::CStr f_GetName() const override;
		[[nodiscard]] char const *f_GetNameCStr() const override { return mc_pName; }

		static constexpr char const *mc_pName = "Vyr_Runtime_DeadlockDetector";

	protected:
		uintptr_t fp_Run() override;
		// The body's start and one cycle of it, at the clock time _Now.
		void fp_Begin(double _Now) noexcept;
		void fp_Check(double _Now);
		// True: keep waiting.
		virtual bool fp_OnHang(NStr::CStr const &_Caption, NStr::CStr const &_Question) = 0;
		// The application's name and whether nobody is there to answer, as the system object has them.
		[[nodiscard]] virtual NStr::CStr fp_GetApplicationName();
		[[nodiscard]] virtual bool fp_IsUnattended();
		// A breakpoint on this thread: the crash reporter writes its report and ends the process.
		virtual void fp_Break();

	private:
		void fp_SayNotResponding(NStr::CStr const &_Caption);

		NThread::CEventAutoResetAggregate m_WakeEvent;
		double m_Timeout = 0.0;
		FClock m_fClock;
		double m_TimeFactor;
		NThread::TMutual<> m_Lock{};
		double m_Heartbeat = -1.0;
		double m_LastCheck = -1.0;
		double m_PauseAllowance = 9.2233720368547758e18;
		uint64_t m_ResumesSeen = 0;
	};

	// The runtime's detector: its hang handler asks the application's hang callback (true = create a
	// report); without one it keeps waiting.
	class CRuntimeDeadlockDetector : public CDeadlockDetector
	{
	public:
		using FHangCallback = bool (*)(NStr::CStr const &_Caption, NStr::CStr const &_Question);
		using CDeadlockDetector::CDeadlockDetector;
		~CRuntimeDeadlockDetector() override;

		void f_SetHangCallback(FHangCallback _fCallback) noexcept { m_fHangCallback = _fCallback; }

	protected:
		bool fp_OnHang(NStr::CStr const &_Caption, NStr::CStr const &_Question) override;

	private:
		FHangCallback m_fHangCallback = nullptr;
	};
}
