// A program that faults in the way its first argument names, for the crash reporter's tests. Lines go out
// with write(), unbuffered, so that nothing is lost when the process ends at once.

#include "vyr/exception/exception.h"
#include "vyr/crash/crash_handler.h"
#include "vyr/crash/crash_report.h"
#include "vyr/runtime/deadlock_detector.h"
#include "vyr/process_wide/system.h"
#include "platform/crash_signal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace
{
	void fg_Say(char const *_pLine)
	{
		(void)!write(1, _pLine, std::strlen(_pLine));
	}

	// The id of this process's thread of that kernel name, 0 when there is none.
	pid_t fg_FindThread(char const *_pName)
	{
		std::string const Wanted = std::string(_pName) + "\n";
		pid_t Found = 0;
		DIR *pTasks = opendir("/proc/self/task");
		while (dirent *pEntry = pTasks ? readdir(pTasks) : nullptr)
		{
			if (pEntry->d_name[0] == '.')
				continue;
			std::string const Path = std::string("/proc/self/task/") + pEntry->d_name + "/comm";
			char Name[32] = {};
			int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
			if (Fd < 0)
				continue;
			if (read(Fd, Name, sizeof(Name) - 1) > 0 && Wanted == Name)
				Found = pid_t(std::atoi(pEntry->d_name));
			close(Fd);
		}
		if (pTasks)
			closedir(pTasks);
		return Found;
	}

	// The report thread, once it runs; 0 when it does not come within a second.
	pid_t fg_WaitForReportThread()
	{
		pid_t ReportThread = 0;
		for (int i = 0; !ReportThread && i < 100; ++i)
		{
			ReportThread = fg_FindThread("DumpExc~sThread");
			if (!ReportThread)
				usleep(10'000);
		}
		return ReportThread;
	}

	[[gnu::noinline]] void fg_WriteZero()
	{
		int volatile *volatile pNull = nullptr;
		*pNull = 1;
	}

	// A stack whose saved frame pointer was overwritten: the walk from this frame reads _Frame.
	[[gnu::noinline]] void fg_FaultWithFrame(uint64_t _Frame)
	{
		asm volatile("movq %0, %%rbp\n\tmovl $1, 0"
					 :
					 : "r"(_Frame)
					 : "memory");
	}

	void fg_RaiseReport()
	{
		NVyr::NRuntime::CCrashReportRequest Request;
		NVyr::NRuntime::fg_RaiseCrashReport(Request);
		for (auto const &Name : Request.m_WrittenFiles)
		{
			fg_Say(Name.f_GetStr());
			fg_Say("\n");
		}
	}

	std::atomic<int> g_nReady{0};

	// Each reading 2000 s on: with the time scale at 1000 a cycle is 2 ms and the heartbeat is overdue soon.
	std::atomic<int64_t> g_nClockReads{0};
	double fg_RacingClock() noexcept
	{
		return 2000.0 * double(g_nClockReads.fetch_add(1) + 1);
	}

	[[gnu::noinline]] void fg_CallAbort()
	{
		abort();
		asm volatile("");
	}

	[[gnu::noinline]] void fg_ThrowStd()
	{
		throw std::runtime_error("the std message");
	}

	// Each call takes a page of stack until none is left.
	int volatile g_MaxDepth = 1 << 30;
	[[gnu::noinline]] int fg_Recurse(int _Depth)
	{
		char volatile Page[4096];
		Page[0] = char(_Depth);
		if (_Depth >= g_MaxDepth)
			return 0;
		return fg_Recurse(_Depth + 1) + Page[0];
	}

	int fg_FaultInCallback(dl_phdr_info *, size_t, void *)
	{
		fg_WriteZero();
		return 0;
	}

	// Threads of the stress tester's shape: small stacks, each waiting inside the C library.
	void *fg_Wait(void *)
	{
		g_nReady.fetch_add(1);
		for (;;)
			sleep(1000);
		return nullptr;
	}

	// A daemon's own files, written by a thread of its own while the report runs.
	constexpr int mc_nOwnFiles = 24;
	int g_aOwnFiles[mc_nOwnFiles];
	std::atomic<bool> g_bStopWriting{false};
	void *fg_WriteOwnFiles(void *)
	{
		while (!g_bStopWriting.load())
		{
			for (int File : g_aOwnFiles)
				(void)!write(File, "program line\n", 13);
			g_nReady.fetch_add(1);
			usleep(500);
		}
		return nullptr;
	}

	// A handler of the program's own, on an alternate stack of its own inside a larger allocation.
	bool g_bRaiseOnOwnStack = false;
	bool g_bKeepStackBounds = false;
	[[gnu::noinline]] void fg_OnOwnSignal(int)
	{
		if (g_bRaiseOnOwnStack)
			fg_RaiseReport();
		else
			fg_WriteZero();
		asm volatile("");
	}

	void *fg_OwnAltStackThread(void *)
	{
		// As a thread of the library that knows its stack's bounds (one started by a module of its own).
		if (g_bKeepStackBounds)
		{
			NVyr::NPlatform::fg_ReleaseAlternateSignalStack();
			NVyr::NPlatform::fg_EnsureAlternateSignalStack(true);
		}
		constexpr size_t mc_BlockSize = 16 * 1024 * 1024;
		char *pBlock = static_cast<char *>(malloc(mc_BlockSize));
		stack_t Stack{};
		Stack.ss_sp = pBlock;
		Stack.ss_size = 64 * 1024;
		sigaltstack(&Stack, nullptr);
		struct sigaction Action
		{
		};
		Action.sa_handler = fg_OnOwnSignal;
		Action.sa_flags = SA_ONSTACK;
		sigaction(SIGUSR1, &Action, nullptr);
		pthread_kill(pthread_self(), SIGUSR1);
		free(pBlock);
		return nullptr;
	}

	// Blocks every signal there is, as a thread that must never be interrupted does.
	std::atomic<pid_t> g_BlockingThread{0};
	[[gnu::noinline]] void fg_BlockEverything()
	{
		sigset_t All;
		sigfillset(&All);
		pthread_sigmask(SIG_SETMASK, &All, nullptr);
		g_BlockingThread.store(pid_t(syscall(SYS_gettid)));
		for (;;)
			sleep(1000);
	}

	void *fg_BlockingThread(void *)
	{
		pthread_setname_np(pthread_self(), "BlocksAll");
		fg_BlockEverything();
		return nullptr;
	}

	// A thread that outlives main's pthread_exit, blocking every signal or none; the process ends after 10 s
	// when no report ended it.
	void *fg_OutliveMain(void *_pBlockAll)
	{
		if (_pBlockAll)
		{
			sigset_t All;
			sigfillset(&All);
			pthread_sigmask(SIG_SETMASK, &All, nullptr);
		}
		for (int i = 0; i < 100; ++i)
			usleep(100'000);
		fg_Say("no report\n");
		syscall(SYS_exit_group, 3);
		return nullptr;
	}

	// Spins for the given microseconds.
	void fg_Spin(int64_t _Microseconds)
	{
		auto const Until = std::chrono::steady_clock::now() + std::chrono::microseconds(_Microseconds);
		while (std::chrono::steady_clock::now() < Until)
		{
		}
	}

	// Faults the given microseconds after main's signal to return.
	std::atomic<bool> g_bMainReturns{false};
	std::atomic<bool> g_bFaulting{false};
	void *fg_FaultAfterMain(void *_pDelay)
	{
		while (!g_bMainReturns.load())
		{
		}
		fg_Spin(reinterpret_cast<intptr_t>(_pDelay));
		g_bFaulting.store(true);
		fg_WriteZero();
		return nullptr;
	}

	void *fg_FaultTogether(void *)
	{
		g_nReady.fetch_add(1);
		while (g_nReady.load() < 2)
		{
		}
		fg_WriteZero();
		return nullptr;
	}
}

int main(int _nArguments, char **_ppArguments)
{
	char const *pMode = _nArguments > 1 ? _ppArguments[1] : "";
	auto fIs = [&](char const *_pName) { return std::strcmp(pMode, _pName) == 0; };
	fg_Say(NVyr::NRuntime::fg_IsCrashHandlerInstalled() ? "installed\n" : "not installed\n");
	int volatile Zero = 0;
	if (fIs("segv-write"))
		fg_WriteZero();
	else if (fIs("segv-read"))
		fg_Say(*reinterpret_cast<char const *volatile *>(uintptr_t(Zero) + 16));
	else if (fIs("fpe"))
		return 10 / Zero;
	else if (fIs("ill"))
		__builtin_trap();
	else if (fIs("trap"))
		asm volatile("int3");
	else if (fIs("abort"))
		fg_CallAbort();
	else if (fIs("library-exception"))
		DVyrThrow(NVyr::NFile::CExceptionFile, "the disk went away");
	else if (fIs("std-exception"))
		fg_ThrowStd();
	else if (fIs("syslog-fault"))
	{
		// The C library's log lock is held when the fault comes.
		char const *volatile pBad = reinterpret_cast<char const *>(uintptr_t(Zero) + 16);
		syslog(LOG_INFO, "%s", pBad);
	}
	else if (fIs("heap-locked"))
	{
		// Every heap lock held by the faulting thread, as if it faulted inside the heap.
		NVyr::CSystem &System = NVyr::CSystem::fs_Get();
		System.m_DefaultHeap.f_ForkPrepare();
		System.m_NonTrackedHeap.m_Lock.f_Lock();
		fg_WriteZero();
	}
	else if (fIs("stack-overflow"))
	{
		std::thread Thread([] { fg_Recurse(0); });
		Thread.join();
	}
	else if (fIs("descriptors-full"))
	{
		rlimit Limit{256, 256};
		getrlimit(RLIMIT_NOFILE, &Limit);
		Limit.rlim_cur = 256;
		setrlimit(RLIMIT_NOFILE, &Limit);
		while (open("/dev/null", O_RDONLY) >= 0)
		{
		}
		fg_WriteZero();
	}
	else if (std::strncmp(pMode, "address-space-room-", 19) == 0)
	{
		// The address space limited to its present size and the room the mode names in MiB; then the heap
		// allocates until it is refused.
		size_t nPages = 0;
		if (FILE *pStatm = std::fopen("/proc/self/statm", "r"))
		{
			if (std::fscanf(pStatm, "%zu", &nPages) != 1)
				nPages = 0;
			std::fclose(pStatm);
		}
		rlimit Limit{};
		getrlimit(RLIMIT_AS, &Limit);
		Limit.rlim_cur = rlim_t(nPages * size_t(sysconf(_SC_PAGESIZE)) + (size_t(std::atoi(pMode + 19)) << 20));
		if (nPages == 0 || setrlimit(RLIMIT_AS, &Limit) != 0)
			return 2;
		for (size_t Size = size_t(64) << 20; Size >= 64; Size /= 2)
		{
			while (void *pBlock = std::malloc(Size))
				static_cast<char volatile *>(pBlock)[0] = 1;
		}
		fg_WriteZero();
	}
	else if (fIs("loader-fault"))
		dl_iterate_phdr(&fg_FaultInCallback, nullptr);
	else if (fIs("sent") || fIs("sent-to-report-thread"))
	{
		// Another process sends the signal, to the process or to the idle report thread (which cannot report
		// itself and hands it on); the sender's id goes out first.
		pid_t const ReportThread = fIs("sent-to-report-thread") ? fg_WaitForReportThread() : 0;
		sigset_t Segv, Previous;
		sigemptyset(&Segv);
		sigaddset(&Segv, SIGSEGV);
		sigprocmask(SIG_BLOCK, &Segv, &Previous);
		// The sender says its id itself, before the signal: a thread that does not block it may take the
		// signal at once.
		pid_t Sender = fork();
		if (Sender == 0)
		{
			char aLine[32] = "sender ";
			char aDigits[16];
			size_t nDigits = 0;
			for (long Id = syscall(SYS_getpid); Id; Id /= 10)
				aDigits[nDigits++] = char('0' + Id % 10);
			size_t Length = 7;
			while (nDigits)
				aLine[Length++] = aDigits[--nDigits];
			aLine[Length++] = '\n';
			(void)!write(1, aLine, Length);
			if (ReportThread)
				syscall(SYS_tgkill, getppid(), ReportThread, SIGSEGV);
			else
				syscall(SYS_kill, getppid(), SIGSEGV);
			syscall(SYS_exit_group, 0);
		}
		sigprocmask(SIG_SETMASK, &Previous, nullptr);
		for (int i = 0; i < 100; ++i)
			usleep(100'000);
	}
	else if (fIs("many-threads") && _nArguments > 3)
	{
		// Threads of 64 KiB stacks, and mappings that the kernel cannot join: the process's list of
		// mappings outgrows the half megabyte a report used to read.
		int const nThreads = std::atoi(_ppArguments[2]);
		int const nMappings = std::atoi(_ppArguments[3]);
		for (int i = 0; i < nMappings; ++i)
			mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		pthread_attr_t Attributes;
		pthread_attr_init(&Attributes);
		pthread_attr_setstacksize(&Attributes, 64 * 1024);
		int nStarted = 0;
		for (int i = 0; i < nThreads; ++i)
		{
			pthread_t Thread;
			nStarted += pthread_create(&Thread, &Attributes, fg_Wait, nullptr) == 0;
		}
		while (g_nReady.load() < nStarted)
			usleep(1000);
		fg_Say(("started " + std::to_string(nStarted) + "\n").c_str());
		fg_WriteZero();
	}
	else if (fIs("hang-real") && _nArguments > 2)
	{
		// The detector on the real clock; the heartbeat never comes.
		NVyr::CSystem::fs_Get().m_bUnattended = 1;
		NVyr::NRuntime::CRuntimeDeadlockDetector Detector;
		Detector.f_SetTimeout(std::atof(_ppArguments[2]));
		Detector.f_Start();
		for (int i = 0; i < 150; ++i)
			usleep(100'000);
		fg_Say("no report\n");
	}
	else if (fIs("raise"))
	{
		NVyr::NRuntime::CCrashReportRequest Request;
		Request.m_Message.f_AssignUtf8("Something fatal happened");
		Request.m_ExtraText = "one\ntwo\r\nthree\rfour";
		NVyr::NRuntime::fg_RaiseCrashReport(Request);
		for (auto const &Name : Request.m_WrittenFiles)
		{
			fg_Say(Name.f_GetStr());
			fg_Say("\n");
		}
		fg_Say("continued\n");
	}
	else if (fIs("raise-after-load") && _nArguments > 2)
	{
		// The first report reads the symbols of what is mapped then; the library comes after it.
		fg_RaiseReport();
		void *pLibrary = dlopen(_ppArguments[2], RTLD_NOW);
		auto fCallThrough = pLibrary ? reinterpret_cast<void (*)(void (*)())>(dlsym(pLibrary, "VyrTestCallThrough")) : nullptr;
		if (!fCallThrough)
			return 2;
		fCallThrough(&fg_RaiseReport);
	}
	else if (fIs("frame-pointer") && _nArguments > 2)
		fg_FaultWithFrame(std::strtoull(_ppArguments[2], nullptr, 16));
	else if (fIs("call-null"))
	{
		void (*volatile fNull)() = nullptr;
		fNull();
		asm volatile(""); // no tail call: main's frame stays on the stack
	}
	else if (fIs("truncated-library") && _nArguments > 3)
	{
		// A loaded library whose file is cut short (a new build copied over it), then called or not.
		void *pLibrary = dlopen(_ppArguments[2], RTLD_NOW);
		auto fCallThrough = pLibrary ? reinterpret_cast<void (*)(void (*)())>(dlsym(pLibrary, "VyrTestCallThrough")) : nullptr;
		if (!fCallThrough || truncate(_ppArguments[2], 0) != 0)
			return 2;
		if (std::strcmp(_ppArguments[3], "call") == 0)
			fCallThrough(&fg_WriteZero);
		fg_WriteZero();
	}
	else if (fIs("sent-after-main-exit") && _nArguments > 4)
	{
		// Main ends with pthread_exit; then another process sends the signal, to the process or to the idle
		// report thread, while the one other thread blocks every signal or none.
		int const Signal = std::strcmp(_ppArguments[2], "abrt") == 0 ? SIGABRT : SIGSEGV;
		pid_t const ReportThread = std::strcmp(_ppArguments[3], "report-thread") == 0 ? fg_WaitForReportThread() : 0;
		pthread_t Thread;
		pthread_create(&Thread, nullptr, fg_OutliveMain, std::strcmp(_ppArguments[4], "blocking") == 0 ? &Thread : nullptr);
		pid_t const Parent = getpid();
		if (fork() == 0)
		{
			std::string const Path = "/proc/" + std::to_string(Parent) + "/task/" + std::to_string(Parent) + "/stat";
			for (int i = 0; i < 500; ++i)
			{
				char Stat[512] = {};
				int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
				bool bEnded = File < 0 || read(File, Stat, sizeof(Stat) - 1) <= 0;
				if (File >= 0)
					close(File);
				char const *pState = std::strrchr(Stat, ')');
				if (bEnded || (pState && pState[2] == 'Z'))
					break;
				usleep(10'000);
			}
			fg_Say(("sender " + std::to_string(getpid()) + "\n").c_str());
			if (ReportThread)
				syscall(SYS_tgkill, Parent, ReportThread, Signal);
			else
				syscall(SYS_kill, Parent, Signal);
			_exit(0);
		}
		pthread_exit(nullptr);
	}
	else if (fIs("closed-stderr") && _nArguments > 2)
	{
		// Standard error a pipe nobody reads any more, from the start on (this program again); the report
		// written by the report thread, or by the faulting thread itself (under the loader's lock).
		if (_nArguments < 4)
		{
			int aPipe[2];
			if (pipe(aPipe) != 0)
				return 2;
			close(aPipe[0]);
			dup2(aPipe[1], 2);
			close(aPipe[1]);
			char *apArguments[] = {_ppArguments[0], _ppArguments[1], _ppArguments[2], const_cast<char *>("again"), nullptr};
			execv("/proc/self/exe", apArguments);
			return 2;
		}
		if (std::strcmp(_ppArguments[2], "loader-fault") == 0)
			dl_iterate_phdr(&fg_FaultInCallback, nullptr);
		fg_WriteZero();
	}
	else if (fIs("stderr-closed-at-start") && _nArguments > 3)
	{
		// Started with standard error closed (this program again), the program opens a file of its own,
		// which gets descriptor 2; then it faults, raises a report (with the reporter or without it), or
		// hangs while a detector that nobody answers keeps waiting.
		if (_nArguments < 5)
		{
			close(2);
			char *apArguments[] = {_ppArguments[0], _ppArguments[1], _ppArguments[2], _ppArguments[3], const_cast<char *>("again"), nullptr};
			execv("/proc/self/exe", apArguments);
			return 2;
		}
		int const File = open(_ppArguments[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
		fg_Say(("own file " + std::to_string(File) + "\n").c_str());
		(void)!write(File, "program line\n", 13);
		std::string const How = _ppArguments[3];
		if (How == "hang")
		{
			NVyr::NRuntime::CRuntimeDeadlockDetector Detector(fg_RacingClock, 1000.0);
			Detector.f_SetTimeout(5.0);
			Detector.f_Start();
			while (g_nClockReads.load() < 100)
				usleep(1000);
		}
		else
		{
			if (How == "fault")
				fg_WriteZero();
			if (How == "raise-unreported")
				NVyr::NRuntime::fg_UninstallCrashHandler();
			NVyr::NRuntime::CCrashReportRequest Request;
			Request.m_Message.f_AssignUtf8("Something fatal happened");
			NVyr::NRuntime::fg_RaiseCrashReport(Request);
		}
		(void)!write(File, "after\n", 6);
		fg_Say("continued\n");
	}
	else if (fIs("mapped-data-file") && _nArguments > 3)
	{
		// The program's own data in a file mapped writable (shared or private), every page written.
		size_t const Size = size_t(std::atoi(_ppArguments[3])) << 20;
		int File = open(_ppArguments[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (File < 0 || ftruncate(File, off_t(Size)) != 0)
			return 2;
		int const Sharing = std::strcmp(_ppArguments[4], "private") == 0 ? MAP_PRIVATE : MAP_SHARED;
		void *pData = mmap(nullptr, Size, PROT_READ | PROT_WRITE, Sharing, File, 0);
		if (pData == MAP_FAILED)
			return 2;
		memset(pData, 'D', Size);
		fg_WriteZero();
	}
	else if (fIs("fault-racing-exit") && _nArguments > 2)
	{
		// A worker faults that many microseconds after main returns (a negative number: before).
		int const Delay = std::atoi(_ppArguments[2]);
		pthread_t Thread;
		pthread_create(&Thread, nullptr, fg_FaultAfterMain, reinterpret_cast<void *>(intptr_t(Delay > 0 ? Delay : 0)));
		usleep(10'000);
		g_bMainReturns.store(true);
		while (Delay < 0 && !g_bFaulting.load())
		{
		}
		fg_Spin(Delay < 0 ? -Delay : 0);
		return 0;
	}
	else if (fIs("fork-fault"))
	{
		// The forked child faults; the parent says how it ended.
		pid_t Child = fork();
		if (Child == 0)
			fg_WriteZero();
		int Status = 0;
		waitpid(Child, &Status, 0);
		fg_Say(("child " + std::to_string(WIFEXITED(Status) ? WEXITSTATUS(Status) : -WTERMSIG(Status)) + "\n").c_str());
	}
	else if (fIs("writer-fault"))
	{
		// A message the writer cannot read: the writer itself faults.
		NVyr::NRuntime::CCrashWritten Written;
		NVyr::NRuntime::fg_ReportRaisedCrash(reinterpret_cast<char const *>(16), 100, "", 0, Written);
		fg_Say("continued\n");
	}
	else if (fIs("dump-limit"))
	{
		// Files may not grow past the size of the log of a fault on a short stack (or the size given): the
		// dumps fail, and with a small enough size the log too.
		signal(SIGXFSZ, SIG_IGN);
		rlim_t Size = _nArguments > 2 ? rlim_t(std::strtoull(_ppArguments[2], nullptr, 10)) : 64 * 1024;
		rlimit Limit{Size, Size};
		setrlimit(RLIMIT_FSIZE, &Limit);
		g_nReady.store(2);
		pthread_t Thread;
		pthread_create(&Thread, nullptr, fg_FaultTogether, nullptr);
		pthread_join(Thread, nullptr);
	}
	else if (fIs("file-limit") && _nArguments > 2)
	{
		// Files may not grow past 1 MiB, and SIGXFSZ keeps its default action: the log fits, the full dump
		// does not. The fault comes where the report thread writes, under the loader's lock, in a forked child
		// or in that child's child; each parent ends as its child did.
		rlimit Limit{};
		getrlimit(RLIMIT_FSIZE, &Limit);
		Limit.rlim_cur = 1 << 20;
		setrlimit(RLIMIT_FSIZE, &Limit);
		char const *pHow = _ppArguments[2];
		int const nForks = std::strcmp(pHow, "fork") == 0 ? 1 : std::strcmp(pHow, "grandchild") == 0 ? 2
																									 : 0;
		for (int i = 0; i < nForks; ++i)
		{
			pid_t Child = fork();
			if (Child == 0)
				continue;
			int Status = 0;
			waitpid(Child, &Status, 0);
			return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
		}
		if (std::strcmp(pHow, "loader-fault") == 0)
			dl_iterate_phdr(&fg_FaultInCallback, nullptr);
		fg_WriteZero();
	}
	else if (fIs("two-faults"))
	{
		pthread_t Threads[2];
		for (auto &Thread : Threads)
			pthread_create(&Thread, nullptr, fg_FaultTogether, nullptr);
		for (auto &Thread : Threads)
			pthread_join(Thread, nullptr);
	}
	else if (fIs("own-descriptors") && _nArguments > 3)
	{
		// As daemons do at start: every descriptor above standard error closed, then the program's own
		// files opened (they take the lowest numbers), written by a thread while a report is taken.
		for (int File = 3; File < 4096; ++File)
			close(File);
		ino_t aInodes[mc_nOwnFiles];
		for (int i = 0; i < mc_nOwnFiles; ++i)
		{
			std::string const Path = std::string(_ppArguments[2]) + "/own" + std::to_string(i);
			g_aOwnFiles[i] = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
			struct stat Status
			{
			};
			fstat(g_aOwnFiles[i], &Status);
			aInodes[i] = Status.st_ino;
		}
		pthread_t Writer;
		pthread_create(&Writer, nullptr, fg_WriteOwnFiles, nullptr);
		while (g_nReady.load() < 10)
			usleep(1000);
		if (std::strcmp(_ppArguments[3], "raise") != 0)
			fg_WriteZero();
		NVyr::NRuntime::CCrashReportRequest Request;
		Request.m_Message.f_AssignUtf8("Raised beside the program's files");
		NVyr::NRuntime::fg_RaiseCrashReport(Request);
		g_bStopWriting.store(true);
		pthread_join(Writer, nullptr);
		bool bIntact = true;
		for (int i = 0; i < mc_nOwnFiles; ++i)
		{
			struct stat Status
			{
			};
			if (fstat(g_aOwnFiles[i], &Status) != 0 || Status.st_ino != aInodes[i])
			{
				bIntact = false;
				fg_Say(("descriptor " + std::to_string(g_aOwnFiles[i]) + " is not the program's file any more\n").c_str());
			}
			(void)!write(g_aOwnFiles[i], "after\n", 6);
		}
		fg_Say(bIntact ? "files intact\n" : "files changed\n");
	}
	else if (fIs("own-alt-stack") && _nArguments > 2)
	{
		g_bRaiseOnOwnStack = std::strcmp(_ppArguments[2], "raise") == 0;
		g_bKeepStackBounds = _nArguments > 3 && std::strcmp(_ppArguments[3], "bounds") == 0;
		pthread_t Thread;
		pthread_create(&Thread, nullptr, fg_OwnAltStackThread, nullptr);
		pthread_join(Thread, nullptr);
		fg_Say("continued\n");
	}
	else if (fIs("blocked-thread") && _nArguments > 2)
	{
		// A process that cannot be traced by others of its user; the privileged still can.
		if (std::strcmp(_ppArguments[2], "undumpable") == 0)
			prctl(PR_SET_DUMPABLE, 0);
		pthread_t Thread;
		pthread_create(&Thread, nullptr, fg_BlockingThread, nullptr);
		while (!g_BlockingThread.load())
			usleep(1000);
		fg_Say(("blocking " + std::to_string(g_BlockingThread.load()) + "\n").c_str());
		fg_WriteZero();
	}
	else if (fIs("report-thread-mask"))
	{
		// The signals the idle report thread blocks, as the system shows them.
		pid_t const ReportThread = fg_WaitForReportThread();
		std::string const Path = "/proc/self/task/" + std::to_string(ReportThread) + "/status";
		char Status[4096] = {};
		int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
		if (File < 0 || read(File, Status, sizeof(Status) - 1) <= 0)
			return 2;
		close(File);
		char const *pBlocked = std::strstr(Status, "SigBlk:");
		if (!pBlocked)
			return 2;
		fg_Say((std::string(pBlocked, std::strchr(pBlocked, '\n') + 1)).c_str());
	}
	else if (fIs("stalled-report-thread"))
	{
		// A helper holds the idle report thread (through the tracing interface) until this process ends: the
		// faulting thread waits for it in vain.
		pid_t const ReportThread = fg_WaitForReportThread();
		int aReady[2];
		if (!ReportThread || pipe(aReady) != 0)
			return 2;
		pid_t Parent = getpid();
		if (fork() == 0)
		{
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != Parent)
				_exit(0);
			close(1);
			close(2);
			int Status = 0;
			bool bHeld = ptrace(PTRACE_SEIZE, ReportThread, nullptr, nullptr) == 0 && ptrace(PTRACE_INTERRUPT, ReportThread, nullptr, nullptr) == 0
				&& waitpid(ReportThread, &Status, __WALL) == ReportThread;
			(void)!write(aReady[1], bHeld ? "y" : "n", 1);
			for (;;)
				pause();
		}
		char Held = 'n';
		(void)!read(aReady[0], &Held, 1);
		if (Held != 'y')
		{
			fg_Say("no tracing\n");
			return 0;
		}
		fg_WriteZero();
	}
	else if (fIs("hang"))
	{
		NVyr::CSystem::fs_Get().m_bUnattended = 1;
		NVyr::NRuntime::CRuntimeDeadlockDetector Detector(fg_RacingClock, 1000.0);
		Detector.f_SetTimeout(5.0);
		Detector.f_Start();
		for (int i = 0; i < 100; ++i)
			usleep(100'000);
		fg_Say("no report\n");
	}
	return 0;
}
