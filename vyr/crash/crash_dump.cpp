// Writing the dumps: ELF core files of the process as it is, its threads stopped (crash_dump_threads.cpp).
#include "vyr/crash/crash_dump_threads.h"

#include "vyr/crash/process_maps.h"

#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/procfs.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constexpr uint64_t mc_PageSize = 4096;

		uint32_t fg_ThreadId() noexcept
		{
			return uint32_t(syscall(SYS_gettid));
		}

		static_assert(sizeof(user_regs_struct) == sizeof(elf_gregset_t) && sizeof(user_fpregs_struct) == 512);

		// The registers in the kernel's core order (user_regs_struct).
		void fg_FillRegisters(user_regs_struct &_oRegisters, mcontext_t const &_Context, uint64_t _FsBase) noexcept
		{
			auto fG = [&](int _Index) { return static_cast<unsigned long long>(_Context.gregs[_Index]); };
			unsigned long long Segments = fG(REG_CSGSFS);
			unsigned long long SegSs = (Segments >> 48) & 0xffff;
			unsigned long long const aValues[ELF_NGREG] = {fG(REG_R15), fG(REG_R14), fG(REG_R13), fG(REG_R12), fG(REG_RBP), fG(REG_RBX),
				fG(REG_R11), fG(REG_R10), fG(REG_R9), fG(REG_R8), fG(REG_RAX), fG(REG_RCX), fG(REG_RDX), fG(REG_RSI), fG(REG_RDI),
				~0ull, fG(REG_RIP), Segments & 0xffff, fG(REG_EFL), fG(REG_RSP), SegSs ? SegSs : 0x2b, _FsBase, 0, 0, 0, 0, 0};
			memcpy(&_oRegisters, aValues, sizeof(aValues));
		}

		struct CWriter
		{
			char *m_pScratch;
			size_t m_Size = 0;
			size_t m_Capacity;

			void *f_Take(size_t _Size) noexcept
			{
				_Size = (_Size + 7) & ~size_t(7);
				if (_Size > m_Capacity - m_Size)
					return nullptr;
				void *p = m_pScratch + m_Size;
				memset(p, 0, _Size);
				m_Size += _Size;
				return p;
			}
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

		bool fg_PageWrite(int _File, uint64_t _Address, uint64_t _Size, uint64_t _Offset) noexcept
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
		int fg_WriteSegment(int _File, int _PageMap, uint64_t _Start, uint64_t _End, uint64_t _Offset, uint64_t *_pEntries,
			size_t _nEntries) noexcept
		{
			for (uint64_t Page = _Start; Page < _End;)
			{
				size_t n = size_t((_End - Page) / mc_PageSize);
				if (n > _nEntries)
					n = _nEntries;
				ssize_t Read = _PageMap < 0 ? -1 : pread(_PageMap, _pEntries, n * 8, off_t(Page / mc_PageSize * 8));
				for (size_t i = 0; i < n;)
				{
					bool bUsed = Read < 0 || size_t(Read) < (i + 1) * 8 || (_pEntries[i] >> 62) != 0;
					size_t j = i + 1;
					while (j < n && ((Read < 0 || size_t(Read) < (j + 1) * 8 || (_pEntries[j] >> 62) != 0) == bUsed))
						++j;
					uint64_t From = Page + i * mc_PageSize;
					uint64_t Size = (j - i) * mc_PageSize;
					if (bUsed && !fg_PageWrite(_File, From, Size, _Offset + (From - _Start)))
					{
						if (errno != EFAULT)
							return errno;
						for (uint64_t One = From; One < From + Size; One += mc_PageSize)
						{
							if (!fg_PageWrite(_File, One, mc_PageSize, _Offset + (One - _Start)) && errno != EFAULT)
								return errno;
						}
					}
					i = j;
				}
				Page += n * mc_PageSize;
			}
			return 0;
		}

		struct CThreadState
		{
			uint32_t m_ThreadId;
			user_regs_struct m_Registers;
			void const *m_pFloatState; // 512 bytes in the processor's save layout
			uint64_t m_AltLow; // the alternate signal stack the thread is on, when it is
			uint64_t m_AltHigh;
			uint64_t m_OwnLow; // then its own stack, when known: the frames the signal interrupted
			uint64_t m_OwnHigh;
		};

		// A mini dump keeps a thread's stack from _From up, in the mapping that holds _Key.
		struct CStackPart
		{
			uint64_t m_Key;
			uint64_t m_From;
		};

		struct CRange
		{
			uint64_t m_Start;
			uint64_t m_End;
		};

		struct CSegment
		{
			uint64_t m_Start;
			uint64_t m_End;
			uint32_t m_Flags;
			bool m_bVdso;
		};

		template <typename t_CItem, typename t_FLess>
		void fg_Sort(t_CItem *_pItems, size_t _nItems, t_FLess _fLess) noexcept
		{
			// Shell sort: no memory, no recursion, fast enough for a few ten thousand.
			for (size_t Gap = _nItems / 2; Gap; Gap = Gap == 2 ? 1 : Gap * 5 / 11)
			{
				for (size_t i = Gap; i < _nItems; ++i)
				{
					t_CItem Item = _pItems[i];
					size_t j = i;
					for (; j >= Gap && _fLess(Item, _pItems[j - Gap]); j -= Gap)
						_pItems[j] = _pItems[j - Gap];
					_pItems[j] = Item;
				}
			}
		}

		// What the debugger needs to find the modules in a mini dump: the loader's list (r_debug, each
		// entry and its file name), each module's dynamic section and headers, the executable's program
		// headers. Page ranges, sorted and joined; returns how many (at most _nMax).
		size_t fg_LoaderRanges(CRange *_opRanges, size_t _nFilled, size_t _nMax) noexcept
		{
			size_t n = _nFilled;
			auto fAdd = [&](uint64_t _Start, uint64_t _Size) {
				if (n < _nMax && _Start && _Size)
					_opRanges[n++] = {_Start & ~(mc_PageSize - 1), (_Start + _Size + mc_PageSize - 1) & ~(mc_PageSize - 1)};
			};
			fAdd(reinterpret_cast<uint64_t>(&_r_debug), sizeof(_r_debug));
			fAdd(getauxval(AT_PHDR), getauxval(AT_PHNUM) * sizeof(Elf64_Phdr));
			size_t nModules = 0;
			for (link_map const *pModule = _r_debug.r_map; pModule && nModules < 65536; pModule = pModule->l_next, ++nModules)
			{
				fAdd(reinterpret_cast<uint64_t>(pModule), 5 * sizeof(void *));
				if (pModule->l_name)
					fAdd(reinterpret_cast<uint64_t>(pModule->l_name), strlen(pModule->l_name) + 1);
				if (pModule->l_addr)
					fAdd(uint64_t(pModule->l_addr), sizeof(Elf64_Ehdr));
				if (ElfW(Dyn) const *pDynamic = pModule->l_ld)
				{
					// A module whose file was cut short faults here: its section is left out.
					struct CDynamic
					{
						ElfW(Dyn) const *m_pDynamic;
						size_t m_nEntries = 1;
					} Dynamic{pDynamic};
					auto fCount = [](void *_pDynamic) noexcept {
						auto &Dynamic = *static_cast<CDynamic *>(_pDynamic);
						while (Dynamic.m_pDynamic[Dynamic.m_nEntries - 1].d_tag != DT_NULL && Dynamic.m_nEntries < 4096)
							++Dynamic.m_nEntries;
					};
					if (!fg_RunFaultGuarded(fCount, &Dynamic, false))
						fAdd(reinterpret_cast<uint64_t>(pDynamic), Dynamic.m_nEntries * sizeof(ElfW(Dyn)));
				}
			}
			fg_Sort(_opRanges, n, [](CRange const &_Left, CRange const &_Right) { return _Left.m_Start < _Right.m_Start; });
			size_t nJoined = 0;
			for (size_t i = 0; i < n; ++i)
			{
				if (nJoined && _opRanges[i].m_Start <= _opRanges[nJoined - 1].m_End)
				{
					if (_opRanges[i].m_End > _opRanges[nJoined - 1].m_End)
						_opRanges[nJoined - 1].m_End = _opRanges[i].m_End;
				}
				else
					_opRanges[nJoined++] = _opRanges[i];
			}
			return nJoined;
		}

		size_t fg_CountModules() noexcept
		{
			size_t nModules = 0;
			for (link_map const *pModule = _r_debug.r_map; pModule && nModules < 65536; pModule = pModule->l_next)
				++nModules;
			return nModules;
		}
	}

	namespace
	{
		// The room the dump needs, from the process as it is.
		struct CDumpRoom
		{
			uint32_t m_nStopped;
			uint32_t m_nTraced;
			size_t m_nMaxRanges;
			size_t m_nMaxSegments;
			size_t m_nEntries;
			size_t m_Needed;
		};

		CDumpRoom fg_DumpRoom(bool _bFull, char const *_pMaps, size_t _MapsSize) noexcept
		{
			CDumpRoom Room;
			(void)fg_GetStoppedThreads(Room.m_nStopped);
			(void)fg_GetTracedThreads(Room.m_nTraced);
			size_t nMappings = 0;
			for (size_t i = 0; i < _MapsSize; ++i)
				nMappings += _pMaps[i] == '\n';
			Room.m_nMaxRanges = _bFull ? 0 : 5 * fg_CountModules() + 2 + 2 * (Room.m_nStopped + Room.m_nTraced + 2);
			// A stack's mapping gives two segments in a mini dump: the window from its stack pointer up, its top.
			Room.m_nMaxSegments = nMappings + 1 + Room.m_nMaxRanges + (_bFull ? 0 : Room.m_nStopped + Room.m_nTraced + 2);
			Room.m_nEntries = 8192;
			Room.m_Needed = (sizeof(CThreadState) + sizeof(CStackPart) + 1024) * (Room.m_nStopped + Room.m_nTraced + 2)
				+ (sizeof(CMapsLine) + sizeof(CSegment) + sizeof(Elf64_Phdr)) * Room.m_nMaxSegments
				+ (2 * sizeof(CRange) + sizeof(CSegment) + sizeof(Elf64_Phdr)) * Room.m_nMaxRanges + 8 * Room.m_nEntries + 64 * 1024;
			return Room;
		}

		// The threads: the faulting one first (the debugger's current thread), then the writer, then the
		// stopped, then those read from outside. _WriterFloat holds the writer's float state for the dump.
		size_t fg_CollectThreads(CThreadState *_opThreads, CCrashFault const &_Fault, ucontext_t const &_WriterContext,
			struct _libc_fpstate &_WriterFloat, CDumpRoom const &_Room) noexcept
		{
			size_t nThreads = 0;
			auto fAddThread = [&](uint32_t _ThreadId, mcontext_t const &_Registers, void const *_pFloatState, uint64_t _FsBase, uint64_t _AltLow,
								  uint64_t _AltHigh, uint64_t _OwnLow, uint64_t _OwnHigh) {
				CThreadState &Thread = _opThreads[nThreads++];
				Thread = {_ThreadId, {}, _pFloatState, _AltLow, _AltHigh, _OwnLow, _OwnHigh};
				fg_FillRegisters(Thread.m_Registers, _Registers, _FsBase);
			};
			fAddThread(_Fault.m_ThreadId, _Fault.m_Context.uc_mcontext, &_Fault.m_FloatState, _Fault.m_ThreadId == fg_ThreadId() ? fg_FsBase() : 0,
				_Fault.m_bOnAltStack ? _Fault.m_StackLow : 0, _Fault.m_bOnAltStack ? _Fault.m_StackHigh : 0, _Fault.m_OwnStackLow, _Fault.m_OwnStackHigh);
			if (_Fault.m_ThreadId != fg_ThreadId())
			{
				if (_WriterContext.uc_mcontext.fpregs)
					_WriterFloat = *_WriterContext.uc_mcontext.fpregs;
				fAddThread(fg_ThreadId(), _WriterContext.uc_mcontext, &_WriterFloat, fg_FsBase(), 0, 0, 0, 0);
			}
			uint32_t nStopped = 0;
			CStoppedThread const *pStopped = fg_GetStoppedThreads(nStopped);
			for (uint32_t i = 0; i < _Room.m_nStopped && i < nStopped; ++i)
			{
				CStoppedThread const &Stopped = pStopped[i];
				if (Stopped.m_bReady.load(std::memory_order_acquire))
					fAddThread(Stopped.m_ThreadId, Stopped.m_Registers, &Stopped.m_FloatState, Stopped.m_FsBase, Stopped.m_AltLow, Stopped.m_AltHigh,
						Stopped.m_OwnLow, Stopped.m_OwnHigh);
			}
			// Read from outside; one that could not be read is listed all the same, by its id.
			static constinit user_fpregs_struct const s_NoFloatState{};
			uint32_t nTraced = 0;
			CTracedThread const *pTraced = fg_GetTracedThreads(nTraced);
			for (uint32_t i = 0; i < _Room.m_nTraced && i < nTraced; ++i)
			{
				CTracedThread const &Traced = pTraced[i];
				CThreadState &Thread = _opThreads[nThreads++];
				Thread = {Traced.m_ThreadId, {}, &s_NoFloatState, 0, 0, 0, 0};
				if (!Traced.m_Error)
				{
					Thread.m_Registers = Traced.m_Registers;
					Thread.m_pFloatState = &Traced.m_FloatState;
				}
			}
			return nThreads;
		}

		// A mini dump's parts: the live stacks from below the red zone (the faulting thread's from its
		// stack's bottom when its stack pointer ran below it), by address; what the debugger needs of the
		// loader. Of each stack a window from there up and one below its mapping's top: an overflowed stack
		// would be megabytes.
		struct CMiniDumpParts
		{
			CStackPart *m_pStacks = nullptr;
			size_t m_nStacks = 0;
			CRange *m_pRanges = nullptr;
			size_t m_nRanges = 0;
			CRange *m_pPieces = nullptr; // room for one mapping's stack windows and loader ranges
		};

		bool fg_CollectMiniDumpParts(CWriter &_Writer, CThreadState const *_pThreads, size_t _nThreads, CCrashFault const &_Fault, size_t _nMaxRanges,
			CMiniDumpParts &_oParts) noexcept
		{
			_oParts.m_pStacks = static_cast<CStackPart *>(_Writer.f_Take(sizeof(CStackPart) * _nThreads));
			_oParts.m_pRanges = static_cast<CRange *>(_Writer.f_Take(sizeof(CRange) * (_nMaxRanges + 1)));
			_oParts.m_pPieces = static_cast<CRange *>(_Writer.f_Take(sizeof(CRange) * (_nThreads + _nMaxRanges + 2)));
			if (!_oParts.m_pStacks || !_oParts.m_pRanges || !_oParts.m_pPieces)
				return false;
			CStackPart *pStacks = _oParts.m_pStacks;
			CRange *pRanges = _oParts.m_pRanges;
			size_t nStacks = 0;
			// A thread on an alternate stack keeps what it used of that stack, and no more: the stack may
			// lie in a larger mapping (the heap's); and its own stack, whose frames the signal interrupted.
			size_t nAltRanges = 0;
			for (size_t t = 0; t < _nThreads; ++t)
			{
				CThreadState const &Thread = _pThreads[t];
				uint64_t const Rsp = Thread.m_Registers.rsp;
				if (Thread.m_AltHigh > Thread.m_AltLow && Rsp >= Thread.m_AltLow && Rsp < Thread.m_AltHigh && nAltRanges < _nMaxRanges)
				{
					uint64_t const From = Rsp - 128 > Thread.m_AltLow ? Rsp - 128 : Thread.m_AltLow;
					pRanges[nAltRanges++] = {From & ~(mc_PageSize - 1), (Thread.m_AltHigh + mc_PageSize - 1) & ~(mc_PageSize - 1)};
					if (Thread.m_OwnHigh > Thread.m_OwnLow && nAltRanges < _nMaxRanges)
						pRanges[nAltRanges++] = {Thread.m_OwnLow & ~(mc_PageSize - 1), (Thread.m_OwnHigh + mc_PageSize - 1) & ~(mc_PageSize - 1)};
					continue;
				}
				if (t == 0 && _Fault.m_StackHigh > _Fault.m_StackLow && Rsp < _Fault.m_StackLow)
					pStacks[nStacks++] = {_Fault.m_StackHigh - 1, _Fault.m_StackLow};
				else if (Rsp)
					pStacks[nStacks++] = {Rsp, Rsp - 128};
			}
			fg_Sort(pStacks, nStacks, [](CStackPart const &_Left, CStackPart const &_Right) { return _Left.m_Key < _Right.m_Key; });
			_oParts.m_nStacks = nStacks;
			_oParts.m_nRanges = fg_LoaderRanges(pRanges, nAltRanges, _nMaxRanges);
			return true;
		}

		// The segments to dump, by address: every readable mapping of a full dump; of a mini dump the modules'
		// writable data, the stacks' parts and the loader's ranges. Not another file mapped writable: that is
		// the program's data, of any size.
		size_t fg_CollectSegments(CSegment *_opSegments, size_t _nMaxSegments, char const *_pMaps, size_t _MapsSize, bool _bFull,
			CMiniDumpParts const &_Parts) noexcept
		{
			CStackPart const *pStacks = _Parts.m_pStacks;
			CRange const *pRanges = _Parts.m_pRanges;
			size_t nSegments = 0;
			size_t iStack = 0;
			size_t iRange = 0;
			for (char const *p = _pMaps, *pEnd = _pMaps + _MapsSize; p < pEnd && nSegments < _nMaxSegments;)
			{
				CMapsLine Mapping;
				p = fg_ParseMapsLine(p, pEnd, Mapping);
				// [vvar] and [vsyscall]: reading them can fault. [vdso]: never in the page table, yet the
				// debugger needs its symbols.
				bool const bSkip = Mapping.f_IsLabel("[vvar]") || Mapping.f_IsLabel("[vsyscall]");
				bool const bVdso = Mapping.f_IsLabel("[vdso]");
				uint32_t const Flags = (Mapping.m_bRead ? PF_R : 0) | (Mapping.m_bWrite ? PF_W : 0) | (Mapping.m_bExecute ? PF_X : 0);
				if (!Mapping.m_bRead || bSkip || Mapping.m_End <= Mapping.m_Start)
					continue;
				auto fAdd = [&](uint64_t _Start, uint64_t _End) {
					_Start = _Start < Mapping.m_Start ? Mapping.m_Start : _Start;
					_End = _End > Mapping.m_End ? Mapping.m_End : _End;
					if (_Start >= _End || nSegments >= _nMaxSegments)
						return;
					if (nSegments && _opSegments[nSegments - 1].m_End >= _Start && _opSegments[nSegments - 1].m_Start >= Mapping.m_Start)
					{
						if (_End > _opSegments[nSegments - 1].m_End)
							_opSegments[nSegments - 1].m_End = _End;
						return;
					}
					_opSegments[nSegments++] = {_Start, _End, Flags, bVdso};
				};
				dl_find_object Module{};
				if (_bFull || (Mapping.m_pPath && Mapping.m_bWrite && _dl_find_object(reinterpret_cast<void *>(Mapping.m_Start), &Module) == 0) || bVdso)
				{
					fAdd(Mapping.m_Start, Mapping.m_End);
					continue;
				}
				// The windows of the stacks in the mapping, and the loader's ranges in it, in address order.
				CRange *pPieces = _Parts.m_pPieces;
				size_t nPieces = 0;
				for (; iStack < _Parts.m_nStacks && pStacks[iStack].m_Key < Mapping.m_End; ++iStack)
				{
					if (pStacks[iStack].m_Key < Mapping.m_Start)
						continue;
					uint64_t From = pStacks[iStack].m_From & ~(mc_PageSize - 1);
					From = From < Mapping.m_Start ? Mapping.m_Start : From;
					pPieces[nPieces++] = {From, From + mc_CrashStackWindow};
				}
				if (nPieces)
					pPieces[nPieces++] = {Mapping.m_End - Mapping.m_Start > mc_CrashStackWindow ? Mapping.m_End - mc_CrashStackWindow : Mapping.m_Start, Mapping.m_End};
				while (iRange < _Parts.m_nRanges && pRanges[iRange].m_End <= Mapping.m_Start)
					++iRange;
				for (size_t r = iRange; r < _Parts.m_nRanges && pRanges[r].m_Start < Mapping.m_End; ++r)
					pPieces[nPieces++] = pRanges[r];
				fg_Sort(pPieces, nPieces, [](CRange const &_Left, CRange const &_Right) { return _Left.m_Start < _Right.m_Start; });
				for (size_t i = 0; i < nPieces; ++i)
					fAdd(pPieces[i].m_Start, pPieces[i].m_End);
			}
			return nSegments;
		}

		// The notes: the process, the auxiliary vector (where the executable was loaded), each thread.
		bool fg_WriteNotes(CWriter &_Writer, CCrashFault const &_Fault, CThreadState const *_pThreads, size_t _nThreads) noexcept
		{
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
				for (ssize_t i = 0; i < n && i < ssize_t(sizeof(Process.pr_fname)) - 1 && Name[i] != '\n'; ++i)
					Process.pr_fname[i] = Name[i];
			}
			memcpy(Process.pr_psargs, Process.pr_fname, sizeof(Process.pr_fname));
			char Auxiliary[4096];
			ssize_t AuxiliarySize = 0;
			int AuxiliaryFile = open("/proc/thread-self/auxv", O_RDONLY | O_CLOEXEC);
			if (AuxiliaryFile >= 0)
			{
				AuxiliarySize = read(AuxiliaryFile, Auxiliary, sizeof(Auxiliary));
				close(AuxiliaryFile);
			}
			bool bNotes = _Writer.f_Note(NT_PRPSINFO, &Process, sizeof(Process));
			if (AuxiliarySize > 0)
				bNotes = bNotes && _Writer.f_Note(NT_AUXV, Auxiliary, size_t(AuxiliarySize));
			pid_t const Parent = getppid();
			pid_t const Group = getpgrp();
			pid_t const Session = getsid(0);
			for (size_t t = 0; t < _nThreads && bNotes; ++t)
			{
				elf_prstatus Status{};
				Status.pr_pid = pid_t(_pThreads[t].m_ThreadId);
				Status.pr_ppid = Parent;
				Status.pr_pgrp = Group;
				Status.pr_sid = Session;
				if (t == 0)
				{
					Status.pr_info.si_signo = _Fault.m_Signal;
					Status.pr_info.si_code = _Fault.m_Info.si_code;
					Status.pr_cursig = short(_Fault.m_Signal);
				}
				memcpy(&Status.pr_reg, &_pThreads[t].m_Registers, sizeof(Status.pr_reg));
				Status.pr_fpvalid = 1;
				bNotes = _Writer.f_Note(NT_PRSTATUS, &Status, sizeof(Status)) && _Writer.f_Note(NT_FPREGSET, _pThreads[t].m_pFloatState, 512);
			}
			return bNotes;
		}

		// The file header and the program headers (the notes, then one per segment, laid out page by page
		// after the notes). More program headers than the header's count can hold: the count goes to
		// section 0's sh_info. Returns where the last segment ends.
		uint64_t fg_FillHeaders(char *_opHeaders, size_t _HeadersSize, size_t _NotesSize, CSegment const *_pSegments, size_t _nSegments) noexcept
		{
			size_t const nHeaders = _nSegments + 1;
			bool const bExtended = nHeaders >= PN_XNUM;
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
			Header.e_phnum = uint16_t(bExtended ? PN_XNUM : nHeaders);
			if (bExtended)
			{
				Header.e_shoff = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * nHeaders;
				Header.e_shentsize = sizeof(Elf64_Shdr);
				Header.e_shnum = 1;
				Elf64_Shdr Section{};
				Section.sh_size = 1;
				Section.sh_info = uint32_t(nHeaders);
				memcpy(_opHeaders + Header.e_shoff, &Section, sizeof(Section));
			}
			memcpy(_opHeaders, &Header, sizeof(Header));
			auto *pProgramHeaders = reinterpret_cast<Elf64_Phdr *>(_opHeaders + sizeof(Elf64_Ehdr));
			pProgramHeaders[0] = {PT_NOTE, 0, _HeadersSize, 0, 0, _NotesSize, 0, 4};
			uint64_t Offset = (_HeadersSize + _NotesSize + mc_PageSize - 1) & ~(mc_PageSize - 1);
			for (size_t i = 0; i < _nSegments; ++i)
			{
				uint64_t Size = _pSegments[i].m_End - _pSegments[i].m_Start;
				pProgramHeaders[i + 1] = {PT_LOAD, _pSegments[i].m_Flags, Offset, _pSegments[i].m_Start, 0, Size, Size, mc_PageSize};
				Offset += Size;
			}
			return Offset;
		}

		// The segments' contents at the offsets of their program headers; the file ends where the last
		// segment ends, holes included.
		int fg_WriteSegments(int _File, CWriter const &_Writer, CSegment const *_pSegments, size_t _nSegments, Elf64_Phdr const *_pProgramHeaders,
			uint64_t _FileEnd, size_t _nEntries) noexcept
		{
			size_t nPageEntries = (_Writer.m_Capacity - _Writer.m_Size) / 8;
			nPageEntries = nPageEntries > _nEntries ? _nEntries : nPageEntries;
			if (!nPageEntries)
				return ENOMEM;
			auto *pEntries = reinterpret_cast<uint64_t *>(_Writer.m_pScratch + _Writer.m_Size);
			int Error = 0;
			int PageMap = open("/proc/thread-self/pagemap", O_RDONLY | O_CLOEXEC);
			for (size_t i = 0; i < _nSegments && !Error; ++i)
			{
				Error = fg_WriteSegment(_File, _pSegments[i].m_bVdso ? -1 : PageMap, _pSegments[i].m_Start, _pSegments[i].m_End,
					_pProgramHeaders[i + 1].p_offset, pEntries, nPageEntries);
				fg_NoteCrashWriterProgress();
			}
			if (PageMap >= 0)
				close(PageMap);
			if (!Error && ftruncate(_File, off_t(_FileEnd)) != 0)
				Error = errno;
			return Error;
		}

		int fg_WriteDumpInScratch(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
			size_t _ScratchSize, ucontext_t const &_WriterContext, CDumpRoom const &_Room) noexcept
		{
			CWriter Writer{_pScratch, 0, _ScratchSize};
			auto *pThreads = static_cast<CThreadState *>(Writer.f_Take(sizeof(CThreadState) * (_Room.m_nStopped + _Room.m_nTraced + 2)));
			if (!pThreads)
				return ENOMEM;
			struct _libc_fpstate WriterFloat
			{
			};
			size_t const nThreads = fg_CollectThreads(pThreads, _Fault, _WriterContext, WriterFloat, _Room);

			CMiniDumpParts Parts;
			if (!_bFull && !fg_CollectMiniDumpParts(Writer, pThreads, nThreads, _Fault, _Room.m_nMaxRanges, Parts))
				return ENOMEM;
			auto *pSegments = static_cast<CSegment *>(Writer.f_Take(sizeof(CSegment) * _Room.m_nMaxSegments));
			if (!pSegments)
				return ENOMEM;
			size_t const nSegments = fg_CollectSegments(pSegments, _Room.m_nMaxSegments, _pMaps, _MapsSize, _bFull, Parts);

			size_t const nHeaders = nSegments + 1;
			size_t const HeadersSize = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * nHeaders + (nHeaders >= PN_XNUM ? sizeof(Elf64_Shdr) : 0);
			auto *pHeaders = static_cast<char *>(Writer.f_Take(HeadersSize));
			if (!pHeaders)
				return ENOMEM;
			size_t const NotesStart = Writer.m_Size;
			if (!fg_WriteNotes(Writer, _Fault, pThreads, nThreads))
				return ENOMEM;
			size_t const NotesSize = Writer.m_Size - NotesStart;

			uint64_t const FileEnd = fg_FillHeaders(pHeaders, HeadersSize, NotesSize, pSegments, nSegments);
			if (!fg_PageWrite(_File, reinterpret_cast<uint64_t>(pHeaders), HeadersSize, 0)
				|| !fg_PageWrite(_File, reinterpret_cast<uint64_t>(_pScratch + NotesStart), NotesSize, HeadersSize))
				return errno ? errno : EIO;
			return fg_WriteSegments(_File, Writer, pSegments, nSegments, reinterpret_cast<Elf64_Phdr const *>(pHeaders + sizeof(Elf64_Ehdr)), FileEnd,
				_Room.m_nEntries);
		}

		[[gnu::noinline]] int fg_WriteDumpEnsuringScratch(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
			size_t _ScratchSize, ucontext_t *_pWriterContext) noexcept
		{
			// A scratch of its own when the one given is too small.
			CDumpRoom const Room = fg_DumpRoom(_bFull, _pMaps, _MapsSize);
			char *pOwnScratch = nullptr;
			if (Room.m_Needed > _ScratchSize)
			{
				void *pMemory = mmap(nullptr, Room.m_Needed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
				if (pMemory == MAP_FAILED)
					return ENOMEM;
				pOwnScratch = static_cast<char *>(pMemory);
				_pScratch = pOwnScratch;
				_ScratchSize = Room.m_Needed;
			}
			int const Error = fg_WriteDumpInScratch(_File, _Fault, _bFull, _pMaps, _MapsSize, _pScratch, _ScratchSize, *_pWriterContext, Room);
			if (pOwnScratch)
				munmap(pOwnScratch, _ScratchSize);
			return Error;
		}
	}

	// The writer's registers are taken here, in the frame that stays live while the dump is written.
	int fg_WriteCrashDump(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
		size_t _ScratchSize) noexcept
	{
		ucontext_t WriterContext;
		getcontext(&WriterContext);
		return fg_WriteDumpEnsuringScratch(_File, _Fault, _bFull, _pMaps, _MapsSize, _pScratch, _ScratchSize, &WriterContext);
	}

}
