// A program that faults in the way its first argument names, for the crash reporter's tests. Lines go out
// with write(), unbuffered, so that nothing is lost when the process ends at once.

#include "vyr/exception/exception.h"
#include "vyr/runtime/crash_handler.h"
#include "vyr/runtime/crash_report.h"
#include "vyr/runtime/hang_detector.h"
#include "vyr/system/system.h"

#include <atomic>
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
#include <sys/resource.h>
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

	[[gnu::noinline]] void fg_WriteZero()
	{
		int volatile *volatile pNull = nullptr;
		*pNull = 1;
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
		VYR_THROW(NVyr::NFile::CExceptionFile, "the disk went away");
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
	else if (fIs("loader-fault"))
		dl_iterate_phdr(&fg_FaultInCallback, nullptr);
	else if (fIs("sent") || fIs("sent-to-report-thread"))
	{
		// Another process sends the signal, to the process or to the idle report thread (which cannot report
		// itself and hands it on); the sender's id goes out first.
		pid_t ReportThread = 0;
		for (int i = 0; fIs("sent-to-report-thread") && !ReportThread && i < 100; ++i)
		{
			ReportThread = fg_FindThread("DumpExc~sThread");
			if (!ReportThread)
				usleep(10'000);
		}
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
		Request.m_Message.fp_AssignUtf8("Something fatal happened");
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
	else if (fIs("two-faults"))
	{
		pthread_t Threads[2];
		for (auto &Thread : Threads)
			pthread_create(&Thread, nullptr, fg_FaultTogether, nullptr);
		for (auto &Thread : Threads)
			pthread_join(Thread, nullptr);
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
