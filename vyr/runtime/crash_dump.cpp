/*
 * Writes an ELF core file of the running process from inside that process. A real-time signal,
 * installed once by the prepare step, makes the other threads copy their registers into global
 * slots and then wait on a futex. While they wait, the dump builds its thread table, mapping list,
 * headers and notes in the caller's scratch memory, writes them, and copies the chosen memory
 * pages to the file. The order is prepare, stop, write (more than once if wanted), resume. The
 * slots, counters and hold flag are one global set, so only one stop can be in progress at a time.
 */
#include "vyr/runtime/crash_dump.h"

#include "platform/futex.h"

#include <atomic>
#include <asm/prctl.h>
#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		// Number of register slots. Threads arriving after the slots are used up still wait in the
		// handler, but leave no record for the dump.
		constexpr size_t mc_MaxThreads = 512;
		constexpr uint64_t mc_PageSize = 4096;
		constexpr int64_t mc_StopWaitNs = 2'000'000'000;
		constexpr int64_t mc_HoldNs = 120'000'000'000;

		struct CStoppedThread
		{
			// Stored last, with release order. A thread is counted in g_nArrived before its slot
			// is filled, so the count alone does not show that the registers can be read.
			std::atomic<uint32_t> m_bReady{0};
			uint32_t m_ThreadId = 0;
			uint64_t m_FsBase = 0;
			mcontext_t m_Registers{};
			struct _libc_fpstate m_FloatState{};
		};

		constinit int g_StopSignal = 0;
		constinit std::atomic<uint32_t> g_bHold{0};
		constinit std::atomic<uint32_t> g_nArrived{0};
		constinit uint32_t g_nSent = 0;
		constinit uint32_t g_WriterThreadId = 0;
		constinit uint32_t g_FaultingThreadId = 0;
		CStoppedThread g_aStopped[mc_MaxThreads];

		uint32_t fsp_ThreadId() noexcept
		{
			return uint32_t(syscall(SYS_gettid));
		}

		// The FS base locates a thread's thread-local storage and is not part of mcontext_t. It is
		// read for the calling thread only, so each stopped thread must fetch its own.
		uint64_t fsp_FsBase() noexcept
		{
			unsigned long Base = 0;
			syscall(SYS_arch_prctl, ARCH_GET_FS, &Base);
			return Base;
		}

		void fsp_OnStopSignal(int, siginfo_t *, void *_pContext) noexcept
		{
			// The signal can land between a failed call and the interrupted code's check of errno,
			// so the handler must leave errno as it found it.
			int SavedErrno = errno;
			if (g_bHold.load(std::memory_order_acquire))
			{
				// The increment hands each thread a slot of its own without a lock, and is also
				// what the stopping thread counts.
				uint32_t Index = g_nArrived.fetch_add(1, std::memory_order_acq_rel);
				if (Index < mc_MaxThreads)
				{
					auto const &Context = *static_cast<ucontext_t const *>(_pContext);
					CStoppedThread &Slot = g_aStopped[Index];
					Slot.m_ThreadId = fsp_ThreadId();
					Slot.m_FsBase = fsp_FsBase();
					Slot.m_Registers = Context.uc_mcontext;
					// fpregs points into the signal frame, so the floating-point state is copied
					// out to sit in the slot beside the general registers.
					if (Context.uc_mcontext.fpregs)
						Slot.m_FloatState = *Context.uc_mcontext.fpregs;
					Slot.m_bReady.store(1, std::memory_order_release);
				}
				// Bounded: a writer that never comes back must not keep the process frozen for ever.
				int64_t Deadline = NPlatform::fg_DeadlineAfter(mc_HoldNs);
				// The flag is tested again after each wait, because a futex wait may return early
				// without a release.
				while (g_bHold.load(std::memory_order_acquire) && NPlatform::fg_MonotonicNs() < Deadline)
					NPlatform::fg_FutexWait(&g_bHold, 1, Deadline);
			}
			errno = SavedErrno;
		}

		// The registers in the kernel's core order (user_regs_struct).
		void fsp_FillRegisters(elf_gregset_t &o_Registers, mcontext_t const &_Context, uint64_t _FsBase) noexcept
		{
			auto fG = [&](int _Index) { return static_cast<unsigned long long>(_Context.gregs[_Index]); };
			unsigned long long Segments = fG(REG_CSGSFS);
			unsigned long long SegSs = (Segments >> 48) & 0xffff;
			// REG_CSGSFS packs four 16-bit selectors with CS lowest and SS highest:
			// 0x002b000000000033 gives CS 0x33 and SS 0x2b. A zero SS is replaced by 0x2b, the
			// usual user-mode selector. The ~0 stands in the orig_rax place and means that the
			// thread is not inside a system call to be restarted.
			unsigned long long const aValues[ELF_NGREG] = {fG(REG_R15), fG(REG_R14), fG(REG_R13), fG(REG_R12), fG(REG_RBP), fG(REG_RBX),
				fG(REG_R11), fG(REG_R10), fG(REG_R9), fG(REG_R8), fG(REG_RAX), fG(REG_RCX), fG(REG_RDX), fG(REG_RSI), fG(REG_RDI),
				~0ull, fG(REG_RIP), Segments & 0xffff, fG(REG_EFL), fG(REG_RSP), SegSs ? SegSs : 0x2b, _FsBase, 0, 0, 0, 0, 0};
			memcpy(o_Registers, aValues, sizeof(aValues));
		}

		// A bump allocator over the caller's scratch memory. Nothing is given back, and m_Size
		// never exceeds m_Capacity, which keeps the subtraction in the space checks from wrapping.
		// Notes appended one after another lie contiguously and can go to the file in one write.
		struct CWriter
		{
			char *m_pScratch;
			size_t m_Size = 0;
			size_t m_Capacity;

			void *f_Take(size_t _Size) noexcept
			{
				// Sizes are rounded up to a multiple of 8 (13 becomes 16), so consecutive blocks
				// stay aligned relative to the start of the scratch memory.
				_Size = (_Size + 7) & ~size_t(7);
				if (_Size > m_Capacity - m_Size)
					return nullptr;
				void *p = m_pScratch + m_Size;
				memset(p, 0, _Size);
				m_Size += _Size;
				return p;
			}
			// Appends a 12-byte header, the name and the data. The header holds the unpadded
			// sizes, while the name takes 8 bytes and the data is padded to 4: 5 bytes of data
			// give a note of 12 + 8 + 8 = 28 bytes. Without room nothing is appended and the
			// result is false.
			bool f_Note(uint32_t _Type, void const *_pData, size_t _DataSize) noexcept
			{
				size_t DataSize = (_DataSize + 3) & ~size_t(3);
				if (sizeof(Elf64_Nhdr) + 8 + DataSize > m_Capacity - m_Size)
					return false;
				char *p = m_pScratch + m_Size;
				Elf64_Nhdr Header{5, uint32_t(_DataSize), _Type};
				memcpy(p, &Header, sizeof(Header));
				memcpy(p + sizeof(Header), "CORE\0\0\0", 8);
				memset(p + sizeof(Header) + 8, 0, DataSize);
				memcpy(p + sizeof(Header) + 8, _pData, _DataSize);
				m_Size += sizeof(Header) + 8 + DataSize;
				return true;
			}
		};

		struct CMapping
		{
			uint64_t m_Start = 0;
			uint64_t m_End = 0;
			uint32_t m_Flags = 0;
			bool m_bFile = false;
			bool m_bSkip = false; // [vvar] and [vsyscall]: reading them can fault
			bool m_bVdso = false; // never in the page table, yet the debugger needs its symbols
		};

		// One line of /proc/self/maps; returns the next line.
		char const *fsp_ParseMapping(char const *p, char const *pEnd, CMapping &o_Mapping) noexcept
		{
			// The addresses are built up digit by digit from zero, and the slot may still hold a
			// rejected mapping.
			o_Mapping = {};
			for (; p < pEnd && *p != '-'; ++p)
				o_Mapping.m_Start = o_Mapping.m_Start * 16 + uint64_t(*p <= '9' ? *p - '0' : *p - 'a' + 10);
			for (++p; p < pEnd && *p != ' '; ++p)
				o_Mapping.m_End = o_Mapping.m_End * 16 + uint64_t(*p <= '9' ? *p - '0' : *p - 'a' + 10);
			// p stands on the space before the permissions, so "r-xp" is read from p[1] on and
			// gives PF_R | PF_X.
			if (p + 4 < pEnd)
				o_Mapping.m_Flags = (p[1] == 'r' ? PF_R : 0) | (p[2] == 'w' ? PF_W : 0) | (p[3] == 'x' ? PF_X : 0);
			char const *pLineEnd = static_cast<char const *>(memchr(p, '\n', size_t(pEnd - p)));
			// A last line without a newline ends at pEnd. The result is then pEnd + 1, which still
			// stops the caller's loop.
			if (!pLineEnd)
				pLineEnd = pEnd;
			char const *pName = static_cast<char const *>(memchr(p, '/', size_t(pLineEnd - p)));
			char const *pBracket = static_cast<char const *>(memchr(p, '[', size_t(pLineEnd - p)));
			o_Mapping.m_bFile = pName != nullptr;
			o_Mapping.m_bSkip = pBracket && (memcmp(pBracket, "[vvar]", 6) == 0 || memcmp(pBracket, "[vsyscall]", 10) == 0);
			o_Mapping.m_bVdso = pBracket && memcmp(pBracket, "[vdso]", 6) == 0;
			return pLineEnd + 1;
		}

		// The kernel reads the source memory, so an unreadable address comes back as EFAULT
		// instead of raising a fault in this thread. Short writes continue where they stopped, and
		// interrupted ones are repeated.
		bool fsp_PageWrite(int _File, uint64_t _Address, uint64_t _Size, uint64_t _Offset) noexcept
		{
			while (_Size)
			{
				ssize_t n = pwrite(_File, reinterpret_cast<void const *>(_Address), _Size, off_t(_Offset));
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					return false;
				_Address += uint64_t(n);
				_Offset += uint64_t(n);
				_Size -= uint64_t(n);
			}
			return true;
		}

		// The pages ever touched, run by run; the rest stays a hole of the sparse file. A page the kernel
		// cannot read (a file mapping past its end) stays a hole too.
		int fsp_WriteSegment(int _File, int _PageMap, uint64_t _Start, uint64_t _End, uint64_t _Offset, uint64_t *_pEntries,
			size_t _nEntries) noexcept
		{
			for (uint64_t Page = _Start; Page < _End;)
			{
				size_t n = size_t((_End - Page) / mc_PageSize);
				if (n > _nEntries)
					n = _nEntries;
				// The page map holds one 8-byte entry per page, indexed by page number: address
				// 0x7000 is page 7, at offset 56.
				ssize_t Read = _PageMap < 0 ? -1 : pread(_PageMap, _pEntries, n * 8, off_t(Page / mc_PageSize * 8));
				for (size_t i = 0; i < n;)
				{
					// Bits 62 and 63 mark a page as swapped out or present. Where the page map is
					// unavailable or the read was short, the page counts as used, so missing
					// information costs file space and not data.
					bool bUsed = Read < 0 || size_t(Read) < (i + 1) * 8 || (_pEntries[i] >> 62) != 0;
					size_t j = i + 1;
					while (j < n && ((Read < 0 || size_t(Read) < (j + 1) * 8 || (_pEntries[j] >> 62) != 0) == bUsed))
						++j;
					uint64_t From = Page + i * mc_PageSize;
					uint64_t Size = (j - i) * mc_PageSize;
					if (bUsed && !fsp_PageWrite(_File, From, Size, _Offset + (From - _Start)))
					{
						if (errno != EFAULT)
							return errno;
						// One unreadable page fails the whole run, so the run is repeated page by
						// page. Pages already written go to the same offsets again, and only those
						// giving EFAULT remain holes.
						for (uint64_t One = From; One < From + Size; One += mc_PageSize)
						{
							if (!fsp_PageWrite(_File, One, mc_PageSize, _Offset + (One - _Start)) && errno != EFAULT)
								return errno;
						}
					}
					i = j;
				}
				Page += n * mc_PageSize;
			}
			return 0;
		}

		// Borrows its register pointers from the fault record, the writer's local context or a
		// stopped thread's slot, so the table is valid only during the call that builds it.
		struct CThreadState
		{
			uint32_t m_ThreadId;
			mcontext_t const *m_pRegisters;
			struct _libc_fpstate const *m_pFloatState;
			uint64_t m_FsBase;
		};
	}

	void fg_PrepareCrashDump() noexcept
	{
		// A nonzero signal number means that the handler is installed, so later calls change
		// nothing.
		if (g_StopSignal)
			return;
		g_StopSignal = SIGRTMAX - 2;
		struct sigaction Action{};
		Action.sa_sigaction = fsp_OnStopSignal;
		Action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
		// With all signals masked, no other handler runs on a thread while it is held here.
		sigfillset(&Action.sa_mask);
		sigaction(g_StopSignal, &Action, nullptr);
	}

	void fg_StopThreadsForDump(uint32_t _FaultingThreadId) noexcept
	{
		g_WriterThreadId = fsp_ThreadId();
		g_FaultingThreadId = _FaultingThreadId;
		g_nSent = 0;
		for (auto &Slot : g_aStopped)
			Slot.m_bReady.store(0, std::memory_order_relaxed);
		g_nArrived.store(0, std::memory_order_relaxed);
		// Raised only after the slots and the counter are reset. The handler's acquire load of
		// this flag then also sees the reset, and cannot mix with leftovers of an earlier stop.
		g_bHold.store(1, std::memory_order_release);
		if (!g_StopSignal)
			return;
		int Directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (Directory < 0)
			return;
		pid_t Process = getpid();
		alignas(8) char Buffer[4096];
		for (long n; (n = syscall(SYS_getdents64, Directory, Buffer, sizeof(Buffer))) > 0;)
		{
			for (long Offset = 0; Offset < n;)
			{
				// A directory record has its length at byte 16 and its name at byte 19. The names
				// are thread ids; "." and ".." yield 0 and are skipped.
				char const *pEntry = Buffer + Offset;
				uint16_t Length;
				memcpy(&Length, pEntry + 16, 2);
				Offset += Length;
				uint32_t ThreadId = 0;
				for (char const *p = pEntry + 19; *p >= '0' && *p <= '9'; ++p)
					ThreadId = ThreadId * 10 + uint32_t(*p - '0');
				// The writer would block itself in the handler, and the faulting thread's
				// registers come from the fault record instead.
				if (!ThreadId || ThreadId == g_WriterThreadId || ThreadId == _FaultingThreadId)
					continue;
				// Only delivered signals are counted, so a thread that ended after being listed is
				// not waited for.
				if (syscall(SYS_tgkill, Process, ThreadId, g_StopSignal) == 0)
					++g_nSent;
			}
		}
		close(Directory);
		// A thread that blocks the signal never comes: it is left out of the dumps.
		int64_t Deadline = NPlatform::fg_DeadlineAfter(mc_StopWaitNs);
		// The handler does not wake this futex, so the count is polled in slices of at most 10 ms
		// until all have arrived or the deadline passes.
		for (uint32_t Arrived; (Arrived = g_nArrived.load(std::memory_order_acquire)) < g_nSent && NPlatform::fg_MonotonicNs() < Deadline;)
			NPlatform::fg_FutexWait(&g_nArrived, Arrived, NPlatform::fg_DeadlineAfter(10'000'000));
	}

	void fg_ResumeThreadsAfterDump() noexcept
	{
		// The flag must fall before the wake: a thread woken while it is still 1 would go back to
		// waiting.
		g_bHold.store(0, std::memory_order_release);
		NPlatform::fg_FutexWake(&g_bHold, INT32_MAX);
	}

	// Returns 0 or an errno value. The file holds the ELF headers, the notes directly behind them,
	// then the page-aligned memory segments. _pMaps is text in the format of /proc/self/maps, and
	// ENOMEM means that the scratch memory was too small.
	int fg_WriteCrashDump(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
		size_t _ScratchSize) noexcept
	{
		// The threads: the faulting one first (the debugger's current thread), then the writer, then the stopped.
		CWriter Writer{_pScratch, 0, _ScratchSize};
		// Two entries more than there are slots, for the faulting thread and the writer.
		auto *pThreads = static_cast<CThreadState *>(Writer.f_Take(sizeof(CThreadState) * (mc_MaxThreads + 2)));
		if (!pThreads)
			return ENOMEM;
		size_t nThreads = 0;
		pThreads[nThreads++] = {_Fault.m_ThreadId, &_Fault.m_Context.uc_mcontext, &_Fault.m_FloatState,
			_Fault.m_ThreadId == fsp_ThreadId() ? fsp_FsBase() : 0};
		ucontext_t WriterContext;
		struct _libc_fpstate WriterFloat{};
		if (_Fault.m_ThreadId != fsp_ThreadId())
		{
			// Taken only when a separate thread writes the dump; otherwise the writer is the
			// faulting thread, already entered from the fault record.
			getcontext(&WriterContext);
			if (WriterContext.uc_mcontext.fpregs)
				WriterFloat = *WriterContext.uc_mcontext.fpregs;
			pThreads[nThreads++] = {fsp_ThreadId(), &WriterContext.uc_mcontext, &WriterFloat, fsp_FsBase()};
		}
		uint32_t nArrived = g_nArrived.load(std::memory_order_acquire);
		for (uint32_t i = 0; i < nArrived && i < mc_MaxThreads; ++i)
		{
			if (g_aStopped[i].m_bReady.load(std::memory_order_acquire))
				pThreads[nThreads++] = {g_aStopped[i].m_ThreadId, &g_aStopped[i].m_Registers, &g_aStopped[i].m_FloatState, g_aStopped[i].m_FsBase};
		}

		// The mappings to dump.
		size_t nMappings = 0;
		for (size_t i = 0; i < _MapsSize; ++i)
			nMappings += _pMaps[i] == '\n';
		// One entry per newline plus one, which covers a last line without a newline.
		auto *pMappings = static_cast<CMapping *>(Writer.f_Take(sizeof(CMapping) * (nMappings + 1)));
		if (!pMappings)
			return ENOMEM;
		size_t nLoads = 0;
		for (char const *p = _pMaps, *pEnd = _pMaps + _MapsSize; p < pEnd && nLoads <= nMappings;)
		{
			// nLoads advances only for mappings that are kept, so the next line overwrites a
			// rejected one.
			CMapping &Mapping = pMappings[nLoads];
			p = fsp_ParseMapping(p, pEnd, Mapping);
			if (!(Mapping.m_Flags & PF_R) || Mapping.m_bSkip || Mapping.m_End <= Mapping.m_Start)
				continue;
			if (!_bFull)
			{
				// The live stacks from below the red zone, the modules' data (the loader's list of modules) and
				// the system's code page that the debugger reads from memory.
				uint64_t StackFrom = 0;
				for (size_t t = 0; t < nThreads; ++t)
				{
					uint64_t Rsp = uint64_t(pThreads[t].m_pRegisters->gregs[REG_RSP]);
					if (Rsp >= Mapping.m_Start && Rsp < Mapping.m_End)
					{
						// Keeps the 128 bytes below the stack pointer, then rounds down to a page:
						// 0x7ffc1238 gives 0x7ffc11b8 and then 0x7ffc1000. If several stack
						// pointers fall in one mapping, the lowest start wins.
						uint64_t From = (Rsp - 128) & ~(mc_PageSize - 1);
						From = From < Mapping.m_Start ? Mapping.m_Start : From;
						StackFrom = StackFrom && StackFrom < From ? StackFrom : From;
					}
				}
				if (StackFrom)
					Mapping.m_Start = StackFrom;
				else if (!(Mapping.m_bFile && (Mapping.m_Flags & PF_W)) && !Mapping.m_bVdso)
					continue;
			}
			++nLoads;
		}

		// The notes: the process, the auxiliary vector (where the executable was loaded), each thread.
		size_t const HeadersSize = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * (nLoads + 1);
		auto *pHeaders = static_cast<char *>(Writer.f_Take(HeadersSize));
		if (!pHeaders)
			return ENOMEM;
		size_t const NotesStart = Writer.m_Size;
		elf_prpsinfo Process{};
		Process.pr_pid = getpid();
		Process.pr_ppid = getppid();
		Process.pr_sname = 'R';
		char Name[32] = {};
		int Comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
		if (Comm >= 0)
		{
			ssize_t n = read(Comm, Name, sizeof(Name) - 1);
			close(Comm);
			// Stops before the newline that ends the name, and leaves the last byte of pr_fname
			// zero as terminator.
			for (ssize_t i = 0; i < n && i < ssize_t(sizeof(Process.pr_fname)) - 1 && Name[i] != '\n'; ++i)
				Process.pr_fname[i] = Name[i];
		}
		memcpy(Process.pr_psargs, Process.pr_fname, sizeof(Process.pr_fname));
		char Auxiliary[4096];
		ssize_t AuxiliarySize = 0;
		int AuxiliaryFile = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
		if (AuxiliaryFile >= 0)
		{
			AuxiliarySize = read(AuxiliaryFile, Auxiliary, sizeof(Auxiliary));
			close(AuxiliaryFile);
		}
		bool bNotes = Writer.f_Note(NT_PRPSINFO, &Process, sizeof(Process));
		if (AuxiliarySize > 0)
			bNotes = bNotes && Writer.f_Note(NT_AUXV, Auxiliary, size_t(AuxiliarySize));
		for (size_t t = 0; t < nThreads && bNotes; ++t)
		{
			elf_prstatus Status{};
			Status.pr_pid = pid_t(pThreads[t].m_ThreadId);
			Status.pr_ppid = getppid();
			Status.pr_pgrp = getpgrp();
			Status.pr_sid = getsid(0);
			// Only the first entry, the faulting thread, carries the signal.
			if (t == 0)
			{
				Status.pr_info.si_signo = _Fault.m_Signal;
				Status.pr_info.si_code = _Fault.m_Info.si_code;
				Status.pr_cursig = short(_Fault.m_Signal);
			}
			fsp_FillRegisters(Status.pr_reg, *pThreads[t].m_pRegisters, pThreads[t].m_FsBase);
			Status.pr_fpvalid = 1;
			// A reader assigns the floating-point note to the thread of the NT_PRSTATUS before it,
			// so the pair must stay in this order. 512 bytes is the size of the FXSAVE area.
			bNotes = Writer.f_Note(NT_PRSTATUS, &Status, sizeof(Status)) && Writer.f_Note(NT_FPREGSET, pThreads[t].m_pFloatState, 512);
		}
		if (!bNotes)
			return ENOMEM;
		size_t const NotesSize = Writer.m_Size - NotesStart;

		Elf64_Ehdr Header{};
		memcpy(Header.e_ident, ELFMAG, SELFMAG);
		Header.e_ident[EI_CLASS] = ELFCLASS64;
		Header.e_ident[EI_DATA] = ELFDATA2LSB;
		Header.e_ident[EI_VERSION] = EV_CURRENT;
		Header.e_ident[EI_OSABI] = ELFOSABI_NONE;
		Header.e_type = ET_CORE;
		Header.e_machine = EM_X86_64;
		Header.e_version = EV_CURRENT;
		Header.e_phoff = sizeof(Elf64_Ehdr);
		Header.e_ehsize = sizeof(Elf64_Ehdr);
		Header.e_phentsize = sizeof(Elf64_Phdr);
		// The count has 16 bits and PN_XNUM is reserved as an escape value, so it is capped one
		// below. The loops over the segments stop at the same limit.
		Header.e_phnum = uint16_t(nLoads + 1 < PN_XNUM ? nLoads + 1 : PN_XNUM - 1);
		memcpy(pHeaders, &Header, sizeof(Header));
		auto *pProgramHeaders = reinterpret_cast<Elf64_Phdr *>(pHeaders + sizeof(Elf64_Ehdr));
		pProgramHeaders[0] = {PT_NOTE, 0, HeadersSize, 0, 0, NotesSize, 0, 4};
		// Segments start on a page boundary because a file offset and its address must agree
		// modulo the alignment. Headers and notes of 5000 bytes put the first segment at 8192.
		uint64_t Offset = (HeadersSize + NotesSize + mc_PageSize - 1) & ~(mc_PageSize - 1);
		for (size_t i = 0; i < nLoads && i + 1 < Header.e_phnum; ++i)
		{
			uint64_t Size = pMappings[i].m_End - pMappings[i].m_Start;
			// File size and memory size are equal even for sparsely used mappings, as the holes
			// read back as zeros.
			pProgramHeaders[i + 1] = {PT_LOAD, pMappings[i].m_Flags, Offset, pMappings[i].m_Start, 0, Size, Size, mc_PageSize};
			Offset += Size;
		}
		if (!fsp_PageWrite(_File, reinterpret_cast<uint64_t>(pHeaders), HeadersSize, 0)
			|| !fsp_PageWrite(_File, reinterpret_cast<uint64_t>(_pScratch + NotesStart), NotesSize, HeadersSize))
			return errno ? errno : EIO;

		size_t nEntries = (Writer.m_Capacity - Writer.m_Size) / 8;
		// The rest of the scratch memory buffers page map entries. 8192 of them take 64 KiB and
		// cover 32 MiB of addresses per read.
		nEntries = nEntries > 8192 ? 8192 : nEntries;
		if (!nEntries)
			return ENOMEM;
		auto *pEntries = reinterpret_cast<uint64_t *>(_pScratch + Writer.m_Size);
		int PageMap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
		int Error = 0;
		for (size_t i = 0; i < nLoads && i + 1 < Header.e_phnum && !Error; ++i)
			Error = fsp_WriteSegment(_File, pMappings[i].m_bVdso ? -1 : PageMap, pMappings[i].m_Start, pMappings[i].m_End, pProgramHeaders[i + 1].p_offset, pEntries, nEntries);
		if (PageMap >= 0)
			close(PageMap);
		// The file ends where the last segment ends, holes included.
		if (!Error && ftruncate(_File, off_t(Offset)) != 0)
			Error = errno;
		return Error;
	}
}
