#include "platform/thread.h"

#include "platform/futex_semaphore.h"
#include "platform/thread_storage.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	class CThreadHandle
	{
	public:
		pthread_t m_Thread{};
		std::atomic<uint32_t> m_References{0};
		std::atomic<bool> m_bJoined{false};
		int64_t m_ThreadId = 0;
		uint32_t m_ForkGeneration = 0; // the process's at the start
		FThreadEntry m_fEntry = nullptr;
		void *m_pArgument = nullptr;
		CFutexSemaphore m_Started; // the new thread has registered its storage and published its id
		CFutexSemaphore m_Gate;
	};

	namespace
	{
		// Counts the forks this process is a child of. The child's C library takes the stacks and control
		// blocks of the threads that stayed in the parent for its own new threads: a handle of such a
		// thread must never reach pthread_join or pthread_detach there.
		constinit std::atomic<uint32_t> g_ForkGeneration{0};
		void fg_CountForkInChild() noexcept { g_ForkGeneration.fetch_add(1, std::memory_order_relaxed); }
		[[maybe_unused]] int const g_ForkGenerationCounted = pthread_atfork(nullptr, nullptr, &fg_CountForkInChild);

		// The lowest usable address of the calling thread's stack, page-aligned; 0 until first asked. Initial-exec:
		// it takes a few bytes of the static room when a module carrying this code is loaded later.
		constinit thread_local uintptr_t t_StackLow __attribute__((tls_model("initial-exec"))) = 0;

		// Reads the calling thread's stack bounds into t_StackLow. Reading them allocates: threads of ours read
		// them at their start, so that giving back idle memory allocates nothing after the heap's trim.
		void fg_ReadStackLow() noexcept
		{
			uintptr_t Low = 0;
			uintptr_t High = 0;
			if (!fg_Thread_ReadStackBounds(Low, High))
				return;
			uintptr_t const Page = uintptr_t(sysconf(_SC_PAGESIZE));
			t_StackLow = (Low + Page - 1) & ~(Page - 1);
		}

		void *fg_GatedStart(void *_pHandle) noexcept
		{
			auto *pHandle = static_cast<CThreadHandle *>(_pHandle);
			pHandle->m_ThreadId = fg_CurrentThreadId();
			fg_ReadStackLow();
			// On the stack page below the thread's control block and static TLS, which the thread's first frames
			// share and which stays in memory while it idles: a block elsewhere would be a quarter page more.
			CThreadStorageBlock OwnStorage{};
			fg_ThreadStorage_RegisterOwn(OwnStorage);
			pHandle->m_Started.f_Release();
			pHandle->m_Gate.f_Wait();
			FThreadEntry fEntry = pHandle->m_fEntry;
			void *pArgument = pHandle->m_pArgument;
			fg_Thread_CloseHandle(pHandle); // the starting thread's own reference
			fg_ThreadStorage_Attach();
			void *pResult = fEntry(pArgument);
			// Before the frame goes; a later use (a destructor of the thread's end) takes a block of the pool.
			fg_ThreadStorage_End();
			return pResult;
		}
	}

	CThreadHandle *fg_Thread_CreateGated(FThreadEntry _fEntry, void *_pArgument, size_t _StackSize, int64_t &_ThreadId, int &_Error) noexcept
	{
		void *pMemory = std::malloc(sizeof(CThreadHandle));
		if (!pMemory)
		{
			_Error = ENOMEM;
			return nullptr;
		}
		auto *pHandle = new (pMemory) CThreadHandle;
		pHandle->m_References.store(2, std::memory_order_relaxed); // the caller's and the starting thread's
		pHandle->m_ForkGeneration = g_ForkGeneration.load(std::memory_order_relaxed);
		pHandle->m_fEntry = _fEntry;
		pHandle->m_pArgument = _pArgument;

		pthread_attr_t Attributes;
		pthread_attr_init(&Attributes);
		if (_StackSize != 0)
		{
			size_t Page = (size_t)sysconf(_SC_PAGESIZE);
			size_t Stack = (_StackSize + Page - 1) / Page * Page;
			if (Stack < (size_t)PTHREAD_STACK_MIN)
				Stack = (size_t)PTHREAD_STACK_MIN;
			pthread_attr_setstacksize(&Attributes, Stack);
		}
		int Error = pthread_create(&pHandle->m_Thread, &Attributes, &fg_GatedStart, pHandle);
		pthread_attr_destroy(&Attributes);
		if (Error != 0)
		{
			pHandle->~CThreadHandle();
			std::free(pHandle);
			_Error = Error;
			return nullptr;
		}
		pHandle->m_Started.f_Wait();
		_ThreadId = pHandle->m_ThreadId;
		_Error = 0;
		return pHandle;
	}

	void fg_Thread_OpenGate(CThreadHandle *_pHandle) noexcept
	{
		_pHandle->m_Gate.f_Release();
	}

	CThreadHandle *fg_Thread_DuplicateHandle(CThreadHandle *_pHandle) noexcept
	{
		_pHandle->m_References.fetch_add(1, std::memory_order_relaxed);
		return _pHandle;
	}

	void fg_Thread_CloseHandle(CThreadHandle *_pHandle) noexcept
	{
		if (_pHandle->m_References.fetch_sub(1, std::memory_order_acq_rel) != 1)
			return;
		if (!_pHandle->m_bJoined.exchange(true, std::memory_order_acq_rel) && !fg_Thread_IsLeftInParent(_pHandle))
			pthread_detach(_pHandle->m_Thread);
		_pHandle->~CThreadHandle();
		std::free(_pHandle);
	}

	void fg_Thread_JoinHandle(CThreadHandle *_pHandle) noexcept
	{
		if (!_pHandle->m_bJoined.exchange(true, std::memory_order_acq_rel) && !fg_Thread_IsLeftInParent(_pHandle))
			pthread_join(_pHandle->m_Thread, nullptr);
	}

	bool fg_Thread_IsLeftInParent(CThreadHandle const *_pHandle) noexcept
	{
		return _pHandle->m_ForkGeneration != g_ForkGeneration.load(std::memory_order_relaxed);
	}

	uint32_t fg_Thread_ForkGeneration() noexcept { return g_ForkGeneration.load(std::memory_order_relaxed); }

	namespace
	{
		// The process's base: the main thread's nice value when the process loaded. Levels count from it, so
		// neither a creator's nor the main thread's later level leaks into new threads.
		int fg_ReadBaseNice() noexcept
		{
			errno = 0;
			int Base = getpriority(PRIO_PROCESS, (id_t)getpid());
			return Base == -1 && errno != 0 ? 0 : Base;
		}

		int const g_BaseNice = fg_ReadBaseNice();
	}

	int fg_Thread_NiceForLevel(int _Level) noexcept
	{
		int Delta;
		switch (_Level)
		{
		case -15:
			Delta = 19;
			break;
		case -2:
			Delta = 10;
			break;
		case -1:
			Delta = 5;
			break;
		case 0:
			Delta = 0;
			break;
		case 1:
			Delta = -5;
			break;
		case 2:
			Delta = -10;
			break;
		default:
			Delta = _Level < 0 ? 19 : -20;
			break;
		}
		int Nice = g_BaseNice + Delta;
		return Nice < -20 ? -20 : Nice > 19 ? 19
											: Nice;
	}

	int fg_Thread_SetPriorityLevel(int64_t _ThreadId, int _Level) noexcept
	{
		int Nice = fg_Thread_NiceForLevel(_Level);
		errno = 0;
		int Current = getpriority(PRIO_PROCESS, (id_t)_ThreadId);
		if (!(Current == -1 && errno != 0) && Current == Nice)
			return 0;
		if (setpriority(PRIO_PROCESS, (id_t)_ThreadId, Nice) != 0)
			return errno;
		return 0;
	}

	int fg_Thread_SetAffinity(CThreadHandle *_pHandle, uint64_t _Mask) noexcept
	{
		cpu_set_t Set;
		CPU_ZERO(&Set);
		for (int iCpu = 0; iCpu < 64; ++iCpu)
		{
			if (_Mask & (uint64_t(1) << iCpu))
				CPU_SET(iCpu, &Set);
		}
		return pthread_setaffinity_np(_pHandle->m_Thread, sizeof(Set), &Set);
	}

	void fg_Thread_ShortenName(char const *_pName, char (&_oShort)[mc_ThreadNameKernelLength + 1]) noexcept
	{
		size_t Length = _pName ? std::strlen(_pName) : 0;
		if (Length <= mc_ThreadNameKernelLength)
		{
			if (Length)
				std::memcpy(_oShort, _pName, Length);
			_oShort[Length] = 0;
			return;
		}
		auto fIsContinuation = [](char _Char) { return (static_cast<unsigned char>(_Char) & 0xC0) == 0x80; };
		size_t Head = 7;
		while (Head > 0 && fIsContinuation(_pName[Head]))
			--Head;
		size_t Tail = Length - 7;
		while (Tail < Length && fIsContinuation(_pName[Tail]))
			++Tail;
		size_t Out = 0;
		std::memcpy(_oShort, _pName, Head);
		Out += Head;
		_oShort[Out++] = '~';
		std::memcpy(_oShort + Out, _pName + Tail, Length - Tail);
		Out += Length - Tail;
		_oShort[Out] = 0;
	}

	int fg_Thread_SetKernelName(int64_t _ThreadId, char const *_pName) noexcept
	{
		char Short[mc_ThreadNameKernelLength + 1];
		fg_Thread_ShortenName(_pName, Short);
		if (_ThreadId == fg_CurrentThreadId())
			return pthread_setname_np(pthread_self(), Short);
		char Path[64];
		std::snprintf(Path, sizeof(Path), "/proc/self/task/%lld/comm", (long long)_ThreadId);
		int File = open(Path, O_WRONLY | O_CLOEXEC);
		if (File < 0)
			return errno;
		size_t Length = std::strlen(Short);
		ssize_t Written;
		do
			Written = write(File, Short, Length);
		while (Written < 0 && errno == EINTR);
		int Error = Written == (ssize_t)Length ? 0 : (Written < 0 ? errno : EIO);
		close(File);
		return Error;
	}

	bool fg_Thread_ReadStackBounds(uintptr_t &_oLow, uintptr_t &_oHigh) noexcept
	{
		pthread_attr_t Attributes;
		if (pthread_getattr_np(pthread_self(), &Attributes) != 0)
			return false;
		void *pLow = nullptr;
		size_t Size = 0;
		bool bKnown = pthread_attr_getstack(&Attributes, &pLow, &Size) == 0 && pLow;
		pthread_attr_destroy(&Attributes);
		if (!bKnown)
			return false;
		_oLow = uintptr_t(pLow);
		_oHigh = uintptr_t(pLow) + Size;
		return true;
	}

	// Not inlined: the room kept below this frame must cover the frame's own locals.
	[[gnu::noinline]] void fg_Thread_ReleaseUnusedStack() noexcept
	{
		// This frame's locals and the system call's return address; a whole page more would keep a page that
		// an idle caller never reaches again resident for as long as it idles.
		constexpr uintptr_t mc_Room = 512;
		uintptr_t const Page = uintptr_t(sysconf(_SC_PAGESIZE));
		if (!t_StackLow)
		{
			fg_ReadStackLow();
			if (!t_StackLow)
				return;
		}
		uintptr_t const End = (uintptr_t(__builtin_frame_address(0)) - mc_Room) & ~(Page - 1);
		if (End > t_StackLow)
			(void)madvise(reinterpret_cast<void *>(t_StackLow), End - t_StackLow, MADV_DONTNEED);
	}

	void fg_SleepMs(uint32_t _Milliseconds) noexcept
	{
		timespec Time{time_t(_Milliseconds / 1000), long(_Milliseconds % 1000) * 1000000};
		while (nanosleep(&Time, &Time) != 0 && errno == EINTR)
		{
		}
	}
}
