#pragma once
// The process-wide system object: the heaps, the exit list, the command line, the crash-report identity and
// the program directory. It is built on first use, allocating nothing, so that the heaps serve allocations
// made before any constructor has run; start-up then initialises it (f_Initialize). Its storage holds the
// runtime object (NRuntime::CRuntime), which derives from it: the one static instance is both.
// Its memory is never given back: frees that come after the final destruction (the C library's own
// clean-up at exit) still find their heap. The final destruction releases what it holds instead.

#include "vyr/container/vector.h"
#include "vyr/mem/heap_combined.h"
#include "vyr/mem/heap_standalone.h"
#include "vyr/str/str.h"
#include "vyr/sys/system_info.h"
#include "vyr/lock/exit_list.h"
#include "vyr/lock/mutual.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace NVyr::NConcurrency
{
	class CThreadPool;
	class CConcurrentActor;
	template <typename t_CActor>
	class TCActor;
}

namespace NVyr::NLog
{
	class CLogger;
	class CLogFile;
}

namespace NVyr
{
	class CSystem
	{
	public:
		class CTimerContext;

		[[nodiscard]] static CSystem &fs_Get() noexcept
		{
			if (CSystem *pSystem = fs_FindBuilt()) [[likely]]
				return *pSystem;
			return fsp_Build();
		}
		// The system object once it is built, else null: for hot paths that may leave the building to a slower one.
		[[nodiscard]] static CSystem *fs_FindBuilt() noexcept
		{
			if (ms_State.load(std::memory_order_acquire) == mc_Ready) [[likely]]
				return std::launder(reinterpret_cast<CSystem *>(ms_Storage));
			return nullptr;
		}

		// The process's timer thread (timer_context.h). It stands apart, built on first use like the clock it
		// reads, and the exit list stops it.
		[[nodiscard]] static CTimerContext &fs_GetTimerContext();
		// The timer context when it has been built, else null: for stoppers that must not build it.
		[[nodiscard]] static CTimerContext *fs_FindTimerContext() noexcept;

		static void f_RegisterExitCallback(CExitEntry &_Entry) { fs_Get().m_ExitList.f_Register(_Entry); }
		static void f_UnregisterExitCallback(CExitEntry &_Entry) { fs_Get().m_ExitList.f_Unregister(_Entry); }
		// Final destruction: runs every remaining exit entry (the pools release their pages there), then every
		// arena of the default heap gives back the free pages it kept committed.
		static void fs_RunExitCallbacks()
		{
			CSystem &System = fs_Get();
			System.m_ExitList.f_RunAll();
			System.m_DefaultHeap.f_DecommitPending();
		}

		// Second start-up stage, once, from the runtime's early initialisation: the command line, the virtual
		// machine information, the start count and the logger.
		void f_Initialize();
		// The logger from "Vyr_Log_Config.txt" in the program or executable directory; without one, a default
		// log file named after the program unless "VyrDisableSystemLog" is "true". Both are defined with the log
		// (vyr/log/system_logger.cpp), so that the system object does not need it.
		void f_InitLogger();
		void f_DestroyLogger() noexcept;
		[[nodiscard]] NConcurrency::CThreadPool &f_GetThreadPool();
		[[nodiscard]] NConcurrency::TCActor<NConcurrency::CConcurrentActor> f_GetDefaultActor();
		// Runtime shutdown: the pool's actors, then its workers.
		void f_DestroyThreadPool();
		// Last teardown of the system part: the logger and its default file, the strings and the arguments.
		void f_TearDownSystem();

		void f_SetCommandLine(::NVyr::NStr::CStr const &_CommandLine);
		void f_ClearArguments();
		// Splits the text into arguments (into _pOutput when given, which holds room for them all); returns
		// their number. Double quotes toggle quoting; backslash escapes backslash, double quote and "n" (line
		// feed); separators are codes 8, 9, 10, 13 and blank.
		static mint fs_TokenizeCommandLine(::NVyr::NStr::CStr const &_Text, ::NVyr::NStr::CStr *_pOutput);
		// The default system log's name without ".log": the application name, else the executable's name
		// without extension cut before its last "_", less a closing "DI" or "D" (the first one, any case);
		// "Vyr" when nothing is left.
		[[nodiscard]] static ::NVyr::NStr::CStr fs_GetDefaultLogName(
			::NVyr::NStr::CStr const &_ApplicationName, ::NVyr::NStr::CStr const &_ExecutableName);

		::NVyr::NStr::CStr m_CommandLine; // without the program name
		NContainer::TCVector<::NVyr::NStr::CStr> m_Arguments;
		NSys::CVirtualMachineInfo m_VirtualMachine;
		std::atomic<int64_t> m_StartCount{0};
		NThread::TMutual<> m_Lock{};
		// The crash-report identity, set once the program knows its name.
		::NVyr::NStr::CStr m_ApplicationName;
		::NVyr::NStr::CStr m_SupportAddress;
		::NVyr::NStr::CStrNonTracked m_ApplicationNameNonTracked;
		::NVyr::NStr::CStrNonTracked m_SupportAddressNonTracked;
		uint32_t m_bUnattended = 0;
		::NVyr::NStr::CStr m_ProgramDirectory;
		::NVyr::NStr::CStrNonTracked m_ProgramDirectoryNonTracked;
		// Owned; made by f_InitLogger, deleted by f_TearDownSystem. The default log file is null when the log
		// configuration or "VyrDisableSystemLog" says so.
		NLog::CLogger *m_pLogger = nullptr;
		// The thread pool, made on first request (vyr/concurrency/system_thread_pool.cpp); under m_ThreadPoolLock.
		// A forked child's first request makes its own: the workers of the one made before the fork stayed in
		// the parent. That one is kept and never run, as what it holds was posted for the parent; it goes with the
		// child's own pool, its work freed unrun.
		NThread::TMutual<> m_ThreadPoolLock{};
		NConcurrency::CThreadPool *m_pThreadPool = nullptr;
		uint32_t m_ThreadPoolForkGeneration = 0;
		NConcurrency::CThreadPool *m_pThreadPoolLeftInParent = nullptr;
		NLog::CLogFile *m_pDefaultLogFile = nullptr;

		// Built before every other member and the default heap last, as allocations may start at once.
		NMem::CHeap_NonTracked m_NonTrackedHeap;
		CExitList m_ExitList;
		NMem::CHeap_Default m_DefaultHeap{NMem::fg_SystemHeapVirtualMemory(), 0, mc_DefaultHeapDecommitBudget, true};

		// Bytes of wholly free pages each arena of the default heap keeps committed for reuse.
		static constexpr uint64_t mc_DefaultHeapDecommitBudget = uint64_t(4) << 20;

	protected:
		CSystem() = default;
		// Never run: the object lives until the process ends.
		~CSystem() = default;

	private:
		static CSystem &fsp_Build() noexcept;

		static constexpr uint32_t mc_Ready = 2;
		alignas(64) static unsigned char ms_Storage[];
		static constinit std::atomic<uint32_t> ms_State;
	};
}
