#include "vyr/runtime/deadlock_detector.h"

#include "platform/console.h"
#include "platform/futex.h"
#include "platform/process_atom_table.h"
#include "vyr/format/format.h"
#include "vyr/sys/thread.h"
#include "vyr/process_wide/system.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <new>
#include <syslog.h>

namespace NVyr::NRuntime
{
	namespace
	{
		using NThread::TCLock;
		using NThread::TMutual;

		// One pair for the process: reports under way, and reports ended (the detectors take an end as a
		// heartbeat). Never freed: modules that share it may outlive the one that made it.
		struct CDetectionCounters
		{
			std::atomic<int64_t> m_nSuspends{0};
			std::atomic<uint64_t> m_nResumes{0};
		};
		constexpr char const *mc_pDeadLockAtom = "VyrDeadLockAtom";
		constinit std::atomic<CDetectionCounters *> g_pCounters{nullptr};
		// Where the process's table has no room: this module counts alone.
		constinit CDetectionCounters g_OwnCounters{};

		CDetectionCounters *fg_FindOrPublishCounters() noexcept
		{
			NPlatform::CProcessAtomTable &Table = NPlatform::CProcessAtomTable::fs_Get();
			if (void *pFound = Table.f_Find(mc_pDeadLockAtom))
				return static_cast<CDetectionCounters *>(pFound);
			void *pMemory = malloc(sizeof(CDetectionCounters));
			if (!pMemory)
				return &g_OwnCounters;
			CDetectionCounters *pMine = new (pMemory) CDetectionCounters;
			void *pWinner = Table.f_Publish(mc_pDeadLockAtom, pMine);
			if (pWinner != pMine)
				free(pMemory);
			return pWinner ? static_cast<CDetectionCounters *>(pWinner) : &g_OwnCounters;
		}

		CDetectionCounters &fg_Counters() noexcept
		{
			CDetectionCounters *pCounters = g_pCounters.load(std::memory_order_acquire);
			if (pCounters) [[likely]]
				return *pCounters;
			// Threads of this module racing here find the same pair, unless memory ran out for one of them.
			CDetectionCounters *pShared = fg_FindOrPublishCounters();
			if (g_pCounters.compare_exchange_strong(pCounters, pShared, std::memory_order_acq_rel, std::memory_order_acquire))
				return *pShared;
			return *pCounters;
		}

		constexpr char const *mc_pCaption = "{} is not responding";
		constexpr char const *mc_pQuestion = "{} is not responding. This might be temporary.\n\nWould you like to continue waiting for {0} to "
											 "respond?\n\nTo report this problem, please press 'Create error report' to create an error report.";

		NStr::CStr fg_Render(char const *_pFormat, NStr::CStr const &_Name)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pFormat);
			return Format.f_AddArg(_Name).f_GetStr();
		}
	}

	void fg_ShareDeadlockDetectionCounter() noexcept
	{
		(void)fg_Counters();
	}

	void fg_SuspendDeadlockDetection() noexcept
	{
		fg_Counters().m_nSuspends.fetch_add(1, std::memory_order_acq_rel);
	}

	void fg_ResumeDeadlockDetection() noexcept
	{
		CDetectionCounters &Counters = fg_Counters();
		// The count of ends first: a detector that sees the counter at 0 also sees this end.
		Counters.m_nResumes.fetch_add(1, std::memory_order_acq_rel);
		Counters.m_nSuspends.fetch_sub(1, std::memory_order_acq_rel);
	}

	double CDeadlockDetector::fs_MonotonicSeconds() noexcept
	{
		return double(NPlatform::fg_MonotonicNs()) * 1e-9;
	}

	CDeadlockDetector::CDeadlockDetector(FClock _fClock, double _TimeFactor) noexcept
		: m_fClock(_fClock)
		, m_TimeFactor(_TimeFactor > 0.0 ? _TimeFactor : 1.0)
	{
	}

	CDeadlockDetector::~CDeadlockDetector()
	{
		// The body uses the lock and the wake object: it ends before they go.
		fp_StopForDestruction();
	}

	NStr::CStr CDeadlockDetector::f_GetName() const
	{
		return NStr::CStr(mc_pName);
	}

	void CDeadlockDetector::f_Alive() noexcept
	{
		double Now = m_fClock();
		TCLock<TMutual<>> Lock(m_Lock);
		m_Heartbeat = Now;
		m_PauseAllowance = 0.0;
	}

	bool CDeadlockDetector::f_IsNotResponding() noexcept
	{
		double Now = m_fClock();
		TCLock<TMutual<>> Lock(m_Lock);
		return Now - m_Heartbeat >= m_Timeout * 0.5;
	}

	NStr::CStr CDeadlockDetector::fp_GetApplicationName()
	{
		NStr::CStr const &Name = CSystem::fs_Get().m_ApplicationName;
		return Name.f_IsEmpty() ? NStr::CStr("The program") : Name;
	}

	bool CDeadlockDetector::fp_IsUnattended()
	{
		return CSystem::fs_Get().m_bUnattended != 0;
	}

	void CDeadlockDetector::fp_Break()
	{
		raise(SIGTRAP);
	}

	void CDeadlockDetector::fp_SayNotResponding(NStr::CStr const &_Caption)
	{
		// Never into a file of the program's that took descriptor 2 because standard error was closed at start.
		if (int const File = NPlatform::fg_GetKeptStdError(); File >= 0)
		{
			NPlatform::fg_WriteAll(File, _Caption.f_GetStr(), size_t(_Caption.f_GetLength()));
			NPlatform::fg_WriteAll(File, "\n", 1);
		}
		syslog(LOG_WARNING, "%s", _Caption.f_GetStr());
	}

	void CDeadlockDetector::fp_Begin(double _Now) noexcept
	{
		TCLock<TMutual<>> Lock(m_Lock);
		m_Heartbeat = _Now;
		m_LastCheck = _Now;
		m_PauseAllowance = 0.0;
		m_ResumesSeen = fg_Counters().m_nResumes.load(std::memory_order_acquire);
	}

	void CDeadlockDetector::fp_Check(double _Now)
	{
		double Heartbeat;
		double PauseAllowance;
		double Gap;
		{
			TCLock<TMutual<>> Lock(m_Lock);
			// A report ended since the last cycle: that is the heartbeat the dispatch gives.
			CDetectionCounters &Counters = fg_Counters();
			uint64_t nResumes = Counters.m_nResumes.load(std::memory_order_acquire);
			if (nResumes != m_ResumesSeen && Counters.m_nSuspends.load(std::memory_order_acquire) == 0)
			{
				m_ResumesSeen = nResumes;
				m_Heartbeat = _Now;
				m_PauseAllowance = 0.0;
			}
			Heartbeat = m_Heartbeat;
			PauseAllowance = m_PauseAllowance;
			Gap = _Now - m_LastCheck;
			// The detector itself did not run for much longer than its cycle and than half the time-out: a
			// sleep of the machine, not a hang. A cycle of its usual length is no pause, whatever the time-out.
			double const Cycle = std::ceil(2000.0 / m_TimeFactor) / 1000.0;
			double const PauseAfter = std::max(m_TimeFactor * (m_Timeout * 0.5), 3.0 * Cycle);
			if (Gap > PauseAfter)
			{
				m_PauseAllowance += Gap;
				PauseAllowance = m_PauseAllowance;
			}
			m_LastCheck = _Now;
		}
		double Overdue = (_Now - Heartbeat) - PauseAllowance;
		if (Overdue <= m_TimeFactor * m_Timeout)
			return;
		if (fg_Counters().m_nSuspends.load(std::memory_order_acquire) == 0)
		{
			NStr::CStr Name = fp_GetApplicationName();
			NStr::CStr Caption = fg_Render(mc_pCaption, Name);
			fp_SayNotResponding(Caption);
			if (fp_IsUnattended() || !fp_OnHang(Caption, fg_Render(mc_pQuestion, Name)))
				fp_Break();
		}
		f_Alive();
	}

	uintptr_t CDeadlockDetector::fp_Run()
	{
		NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_WakeEvent);
		fp_Begin(m_fClock());
		double const WaitSeconds = std::ceil(2000.0 / m_TimeFactor) / 1000.0;
		while (f_GetState() != EState_StopRequested)
		{
			fp_Check(m_fClock());
			(void)NSys::fg_WaitForHandle(m_WakeEvent.f_GetSemaphore(), WaitSeconds);
		}
		return 0;
	}

	CRuntimeDeadlockDetector::~CRuntimeDeadlockDetector()
	{
		// fp_OnHang is this class's: the thread ends before this part goes.
		fp_StopForDestruction();
	}

	bool CRuntimeDeadlockDetector::fp_OnHang(NStr::CStr const &_Caption, NStr::CStr const &_Question)
	{
		if (m_fHangCallback)
			return !m_fHangCallback(_Caption, _Question);
		return true;
	}
}
