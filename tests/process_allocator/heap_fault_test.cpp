// A program's memory errors as the heap meets them through free and delete: a block freed twice on each way a
// block goes back, addresses that start no block, a header written over. Each case runs in a process of its
// own, which must end with a crash report naming what was found, never hand the block out again.

#include "tests/common/child_process.h"
#include "tests/common/file_bytes.h"
#include "tests/common/sanitizer.h"
#include "vyr/crash/crash_handler.h"
#include "vyr/mem/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NVyrTest;

namespace
{
	// Called through pointers: the compiler may not see which block goes where, nor warn about the faults.
	void *(*volatile g_fMalloc)(size_t) = malloc;
	void (*volatile g_fFree)(void *) = free;
	void *(*volatile g_fRealloc)(void *, size_t) = realloc;

	constexpr char c_CaseVariable[] = "VyrHeapFaultCase";

	// The address about to be handed back wrongly, for the parent to find in the report.
	void fg_Announce(void const *_p)
	{
		std::printf("address 0x%016" PRIxPTR "\n", reinterpret_cast<uintptr_t>(_p));
		std::fflush(stdout);
	}

	// Blocks of _Size taken after a fault the heap let pass: any two alike is the block handed out twice.
	bool fg_HandsOutTwice(size_t _Size)
	{
		std::vector<void *> Blocks;
		for (int i = 0; i < 64; ++i)
			Blocks.push_back(g_fMalloc(_Size));
		bool const bTwice = std::set<void *>(Blocks.begin(), Blocks.end()).size() != Blocks.size();
		for (void *p : Blocks)
		{
			if (!bTwice)
				g_fFree(p);
		}
		return bTwice;
	}

	// A thread that has taken enough blocks of the size to own runs of it.
	std::vector<void *> fg_OwnRuns(size_t _Size)
	{
		std::vector<void *> Blocks;
		for (int i = 0; i < 100; ++i)
			Blocks.push_back(g_fMalloc(_Size));
		return Blocks;
	}

	// Said right after a call the heap must stop at: the parent finds it only where the heap went on.
	void fg_PastTheCall()
	{
		std::printf("past the call\n");
		std::fflush(stdout);
	}

	void fg_FreeTwice(void *_p)
	{
		fg_Announce(_p);
		g_fFree(_p);
		g_fFree(_p);
		fg_PastTheCall();
	}

	bool fg_TakeAndFreeTwice(size_t _Size)
	{
		fg_FreeTwice(g_fMalloc(_Size));
		return !fg_HandsOutTwice(_Size);
	}

	// A block taken on a thread that then ends.
	void *fg_TakenByEndedThread(size_t _Size)
	{
		void *p = nullptr;
		std::thread([&] { p = g_fMalloc(_Size); }).join();
		return p;
	}

	bool fg_FreeTwiceTakenByEndedThread(size_t _Size)
	{
		fg_FreeTwice(fg_TakenByEndedThread(_Size));
		return !fg_HandsOutTwice(_Size);
	}

	// A block a thread took and freed before it ended, freed again.
	bool fg_FreeAgainFreedByEndedThread(size_t _Size)
	{
		void *p = nullptr;
		std::thread([&] {
			p = g_fMalloc(_Size);
			fg_Announce(p);
			g_fFree(p);
		}).join();
		g_fFree(p);
		fg_PastTheCall();
		return !fg_HandsOutTwice(_Size);
	}

	// Many blocks of _Size, the bytes before the one at index 10 written over from _Before bytes ahead of it,
	// all freed, then allocations that would meet what the frees let pass.
	bool fg_OverwriteHeaderAndFreeAll(size_t _Size, size_t _nBlocks, size_t _Before)
	{
		std::vector<char *> Blocks;
		for (size_t i = 0; i < _nBlocks; ++i)
			Blocks.push_back(static_cast<char *>(g_fMalloc(_Size)));
		std::memset(Blocks[10] - _Before, 0xA5, _Before);
		fg_Announce(Blocks[10]);
		for (char *p : Blocks)
			g_fFree(p);
		return !fg_HandsOutTwice(_Size);
	}

	// A block of _Size, zeroed, freed at _Offset bytes into it.
	bool fg_FreeInside(size_t _Size, size_t _Offset)
	{
		char *p = static_cast<char *>(g_fMalloc(_Size));
		std::memset(p, 0, _Size);
		fg_Announce(p + _Offset);
		g_fFree(p + _Offset);
		fg_PastTheCall();
		return !fg_HandsOutTwice(_Size);
	}

	// A block of _Size freed, then resized to a larger one.
	bool fg_ReallocFreed(size_t _Size)
	{
		void *p = g_fMalloc(_Size);
		fg_Announce(p);
		g_fFree(p);
		void *pResized = g_fRealloc(p, _Size + _Size / 4);
		fg_PastTheCall();
		g_fFree(pResized);
		return true;
	}

	// Two blocks of 1,000,000 bytes side by side, the second freed and kept for reuse, then _Past bytes written
	// past the end of the first; the thread goes idle, so the arena gives its kept blocks back.
	bool fg_OverrunKept(size_t _Past)
	{
		auto *pBefore = static_cast<char *>(g_fMalloc(1000000));
		auto *p = static_cast<char *>(g_fMalloc(1000000));
		size_t const Usable = malloc_usable_size(pBefore);
		if (p != pBefore + Usable + 16)
		{
			ADD_FAILURE() << "the two blocks are not side by side";
			return true;
		}
		g_fFree(p);
		std::memset(pBefore, 'A', Usable + _Past);
		fg_Announce(p);
		NVyr::NMem::fg_HeapThreadIdle();
		return !fg_HandsOutTwice(1000000);
	}

	// Allocations of mixed sizes, some freed at once: what a program does after a fault it did not notice.
	void fg_AllocateMixed()
	{
		std::vector<void *> Blocks;
		size_t const c_Sizes[] = {16, 100, 4000, 1000, 300, 40000, 2000, 1 << 20, 4 << 20, 16 << 20, 100000};
		for (int i = 0; i < 1000; ++i)
		{
			Blocks.push_back(g_fMalloc(c_Sizes[i % std::size(c_Sizes)]));
			if (i % 3 == 2)
				g_fFree(Blocks[i - 1]), Blocks[i - 1] = nullptr;
		}
		for (void *p : Blocks)
			g_fFree(p);
	}

	// A block of _Size written _Past bytes past its end: over the free room after it, which the heap takes or
	// merges as it serves later requests.
	bool fg_OverrunIntoFree(size_t _Size, size_t _Past)
	{
		auto *p = static_cast<char *>(g_fMalloc(_Size));
		size_t const Usable = malloc_usable_size(p);
		std::memset(p + Usable, '-', _Past);
		fg_Announce(p + Usable + 16); // the free block after it (the large core's header is 16 bytes)
		fg_AllocateMixed();
		g_fFree(p);
		return true;
	}

	// A 16-byte aligned address outside every reservation of the heap, below all of them.
	alignas(64) char g_NotHeap[64];

	// Two blocks of 1,000,000 bytes kept for reuse, the link in the one kept last (to the other) written over
	// with _Link after its free; then taken again (the link followed by the next allocation of the size) or
	// given back to the core as the thread goes idle.
	bool fg_WriteKeptLink(uint64_t _Link, bool _bIdle)
	{
		void *pOther = g_fMalloc(1000000);
		auto *p = static_cast<char *>(g_fMalloc(1000000));
		g_fFree(pOther);
		g_fFree(p);
		std::memcpy(p, &_Link, sizeof(_Link));
		fg_Announce(p);
		if (_bIdle)
			NVyr::NMem::fg_HeapThreadIdle();
		return !fg_HandsOutTwice(1000000);
	}

	enum EWhen
	{
		EWhen_Any, // at the call or later, with the full report
		EWhen_AtTheCall, // at the bad call itself: nothing of the case runs past it
		EWhen_Unhandled, // with the crash handler removed: the report's first line on standard error
	};

	// Runs on a thread of its own (a new thread's cache and runs), the fault last; false when the heap let it
	// pass and handed a block out twice.
	struct CFaultCase
	{
		char const *m_pName;
		char const *m_pFound; // the report's words after the address
		bool (*m_fRun)();
		EWhen m_When = EWhen_Any;
		bool m_bOnMain = false; // on the process's first thread, which no thread end flushes
	};

	CFaultCase const c_Cases[] = {
		{"cache-100", " freed twice (size class 112 bytes)",
			[] { return fg_TakeAndFreeTwice(100); },
			EWhen_AtTheCall},
		{"handler-removed", " freed twice (size class 112 bytes)",
			[] {
				NVyr::NRuntime::fg_UninstallCrashHandler();
				return fg_TakeAndFreeTwice(100);
			},
			EWhen_Unhandled},
		{"handler-removed-deferred", " freed twice (size class 4112 bytes)",
			[] {
				// The second free waits on the thread's deferred frees: found as the thread ends.
				std::vector<void *> Owned = fg_OwnRuns(4000);
				void *p = fg_TakenByEndedThread(4000);
				NVyr::NRuntime::fg_UninstallCrashHandler();
				std::thread([&] { fg_FreeTwice(p); }).join();
				return !fg_HandsOutTwice(4000);
			},
			EWhen_Unhandled},
		{"same-thread-4000", " freed twice (size class 4112 bytes)",
			[] { return fg_TakeAndFreeTwice(4000); },
			EWhen_AtTheCall},
		{"same-thread-65548", " freed twice (size class 65552 bytes)",
			[] { return fg_TakeAndFreeTwice(65548); },
			EWhen_AtTheCall},
		// Another thread's run block may be there: checked when the deferred frees are done.
		{"interior-4000", " freed, but no block of the heap starts there",
			[] { return fg_FreeInside(4000, 16); },
			EWhen_Any},
		{"interior-500000", " freed, but no block of the heap starts there",
			[] { return fg_FreeInside(500000, 16); },
			EWhen_AtTheCall},
		{"interior-8-40000", " freed, but no block of the heap starts there",
			[] { return fg_FreeInside(40000, 8); },
			EWhen_AtTheCall},
		{"realloc-after-free-4000", " freed twice (size class 4112 bytes)",
			[] { return fg_ReallocFreed(4000); },
			EWhen_AtTheCall},
		{"realloc-after-free-40000", " freed twice (size class 40960 bytes)",
			[] { return fg_ReallocFreed(40000); },
			EWhen_AtTheCall},
		{"realloc-after-free-4m", " freed twice (size class 4194320 bytes)",
			[] { return fg_ReallocFreed(4 << 20); },
			EWhen_AtTheCall},
		{"owner-ended-100", " freed twice (size class 112 bytes)",
			[] { return fg_FreeTwiceTakenByEndedThread(100); }},
		{"owner-ended-1000", " freed twice (size class 1024 bytes)",
			[] { return fg_FreeTwiceTakenByEndedThread(1000); }},
		{"owner-freed-then-ended-100", " freed, but no block of the heap starts there (size class 112 bytes)",
			[] { return fg_FreeAgainFreedByEndedThread(100); }},
		{"main-owner-ended-16", " freed twice (size class 32 bytes)", [] { return fg_FreeTwiceTakenByEndedThread(16); }, EWhen_Any, true},
		{"main-owner-ended-1000", " freed twice (size class 1024 bytes)", [] { return fg_FreeTwiceTakenByEndedThread(1000); }, EWhen_Any, true},
		{"main-owner-freed-then-ended-100", " freed, but no block of the heap starts there (size class 112 bytes)", [] { return fg_FreeAgainFreedByEndedThread(100); }, EWhen_Any, true},
		{"main-owner-freed-then-ended-1000", " freed, but no block of the heap starts there (size class 1024 bytes)", [] { return fg_FreeAgainFreedByEndedThread(1000); }, EWhen_Any, true},
		{"header-4000-of-64", " freed with its header written over (by a write past the end of the block before it?) (size class 4112 bytes)",
			[] { return fg_OverwriteHeaderAndFreeAll(4000, 64, 64); }},
		{"main-header-4000-of-64", " freed with its header written over (by a write past the end of the block before it?) (size class 4112 bytes)",
			[] { return fg_OverwriteHeaderAndFreeAll(4000, 64, 64); }, EWhen_Any, true},
		{"main-header-1000", " freed with its header written over (by a write past the end of the block before it?) (size class 1024 bytes)",
			[] { return fg_OverwriteHeaderAndFreeAll(1000, 64, 16); }, EWhen_Any, true},
		{"header-1000", " freed with its header written over (by a write past the end of the block before it?) (size class 1024 bytes)",
			[] { return fg_OverwriteHeaderAndFreeAll(1000, 64, 16); }},
		{"overrun-4m", " freed with its header written over (by a write past the end of the block before it?) (size class unknown)",
			[] {
				// Two of a few blocks side by side in their region.
				std::vector<char *> Blocks;
				for (int i = 0; i < 8; ++i)
					Blocks.push_back(static_cast<char *>(g_fMalloc(4 << 20)));
				std::sort(Blocks.begin(), Blocks.end());
				auto const pAt = std::adjacent_find(Blocks.begin(), Blocks.end(),
					[](char *_pBefore, char *_p) { return _p == _pBefore + malloc_usable_size(_pBefore) + 16; });
				if (pAt == Blocks.end())
				{
					ADD_FAILURE() << "no two blocks side by side";
					return true;
				}
				char *pBefore = pAt[0], *p = pAt[1];
				std::memset(pBefore, '-', malloc_usable_size(pBefore) + 16);
				fg_Announce(p);
				g_fFree(p);
				fg_PastTheCall();
				return true;
			}},
		{"overrun-64m", " freed, but no block of the heap starts there",
			[] {
				// Written past its end: the header after it, which the heap reads as it gives blocks back.
				auto *p = static_cast<char *>(g_fMalloc(64 << 20));
				std::memset(p + malloc_usable_size(p), '-', 16);
				fg_Announce(p);
				bool const bPassed = !fg_HandsOutTwice(64 << 20);
				g_fFree(p);
				return bPassed;
			}},
		// Written over past its header up to the words that link it to the other kept blocks, which the heap must
		// not follow.
		{"overrun-into-kept", " freed with its header written over (by a write past the end of the block before it?) (size class unknown)",
			[] { return fg_OverrunKept(32); }},
		{"overrun-free-4m", " written over while free (by a write past the end of the block before it, or into it after its free?)",
			[] { return fg_OverrunIntoFree(4 << 20, 16); }},
		{"overrun-free-16m-page", " written over while free (by a write past the end of the block before it, or into it after its free?)",
			[] { return fg_OverrunIntoFree(16 << 20, 4096); }},
		// Aligned blocks are the large core's, each after the part the alignment left, freed (on a core's list of
		// small blocks until the next aligned allocation): the write before one lands on that free block's
		// links, which a later free merges.
		{"aligned-header-1000", " written over while free (by a write past the end of the block before it, or into it after its free?)",
			[] {
				char *Blocks[16];
				for (char *&p : Blocks)
				{
					void *pAligned = nullptr;
					if (posix_memalign(&pAligned, 64, 1000) != 0)
						return true;
					p = static_cast<char *>(pAligned);
				}
				// The block before the tenth, as the tenth's header names it (the large core's second word: the
				// size before, in 8-byte units).
				uint64_t PrevWord;
				std::memcpy(&PrevWord, Blocks[10] - 8, 8);
				fg_Announce(Blocks[10] - 16 - (PrevWord & ~uint64_t(1)) * 8 + 16);
				std::memset(Blocks[10] - 64, 0xA5, 64);
				for (size_t i = std::size(Blocks); i-- > 0;)
					g_fFree(Blocks[i]);
				fg_AllocateMixed();
				return true;
			},
			EWhen_Any, true},
		{"other-thread-200000", " freed twice (size class unknown)",
			[] {
				void *p = g_fMalloc(200000);
				void *pAfter = g_fMalloc(200000);
				std::thread([&] { fg_FreeTwice(p); }).join();
				g_fFree(pAfter);
				return !fg_HandsOutTwice(200000);
			}},
		{"owner-ended-4m", " freed twice (size class 4194320 bytes)",
			[] { return fg_FreeTwiceTakenByEndedThread(4 << 20); }},
		{"delete-array", " freed twice (size class 128 bytes)",
			[] {
				int *p = new int[30];
				int *volatile pAgain = p;
				fg_Announce(p);
				delete[] p;
				delete[] pAgain;
				return !fg_HandsOutTwice(120);
			}},
		{"realloc-after-free", " freed twice (size class 112 bytes)",
			[] {
				void *p = g_fMalloc(100);
				fg_Announce(p);
				g_fFree(p);
				void *pResized = g_fRealloc(p, 50);
				bool const bPassed = !fg_HandsOutTwice(100);
				g_fFree(pResized);
				return bPassed;
			}},
		{"deferred-300", " freed twice (size class 320 bytes)",
			[] {
				void *p = g_fMalloc(300);
				fg_FreeTwice(p);
				return !fg_HandsOutTwice(300);
			}},
		{"owned-2000", " freed twice (size class 2560 bytes)",
			[] {
				std::vector<void *> Owned = fg_OwnRuns(2000);
				fg_FreeTwice(Owned.back());
				return !fg_HandsOutTwice(2000);
			}},
		{"owned-40000", " freed twice (size class 40960 bytes)",
			[] {
				std::vector<void *> Owned = fg_OwnRuns(40000);
				fg_FreeTwice(Owned.back());
				return !fg_HandsOutTwice(40000);
			}},
		{"other-thread-run", " freed twice (size class 1024 bytes)",
			[] {
				std::vector<void *> Owned = fg_OwnRuns(1000);
				std::thread([&] { fg_FreeTwice(Owned.back()); }).join();
				return !fg_HandsOutTwice(1000);
			}},
		{"after-thread-exit", " freed twice (size class 112 bytes)",
			[] {
				void *p = nullptr;
				void *pKept = nullptr; // keeps the run from emptying, its pages from going back
				// The thread's cache goes back to the runs as it ends.
				std::thread([&] {
					pKept = g_fMalloc(100);
					p = g_fMalloc(100);
					fg_Announce(p);
					g_fFree(p);
				}).join();
				g_fFree(p);
				bool const bPassed = !fg_HandsOutTwice(100);
				g_fFree(pKept);
				return bPassed;
			}},
		{"medium-100000", " freed twice",
			[] {
				void *p = g_fMalloc(100000);
				void *pAfter = g_fMalloc(100000); // the block is not at its region's end
				fg_FreeTwice(p);
				g_fFree(pAfter);
				return !fg_HandsOutTwice(100000);
			}},
		{"large-1000000", " freed twice",
			[] {
				void *p = g_fMalloc(1000000);
				fg_FreeTwice(p);
				return !fg_HandsOutTwice(1000000);
			}},
		{"interior-small", " freed, but no block of the heap starts there (size class 112 bytes)",
			[] {
				char *p = static_cast<char *>(g_fMalloc(100));
				std::memset(p, 0, 100);
				fg_Announce(p + 16);
				g_fFree(p + 16);
				return true;
			}},
		{"interior-large", " freed, but no block of the heap starts there",
			[] {
				char *p = static_cast<char *>(g_fMalloc(1000000));
				std::memset(p, 0, 1000000);
				fg_Announce(p + 4096);
				g_fFree(p + 4096);
				return true;
			}},
		{"stack", " freed, but no block of the heap starts there",
			[] {
				char Buffer[64] = {};
				fg_Announce(Buffer + 16);
				g_fFree(Buffer + 16);
				return true;
			}},
		{"other-allocator", " freed, but no block of the heap starts there",
			[] {
				void *pPage = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
				char *p = static_cast<char *>(pPage) + 16;
				fg_Announce(p);
				g_fFree(p);
				return true;
			}},
		{"overrun", " freed with its header written over (by a write past the end of the block before it?) (size class 112 bytes)",
			[] {
				// Two blocks side by side in their run: the first written two bytes past its end.
				std::vector<char *> Blocks;
				for (int i = 0; i < 32; ++i)
					Blocks.push_back(static_cast<char *>(g_fMalloc(100)));
				std::sort(Blocks.begin(), Blocks.end());
				for (size_t i = 1; i < Blocks.size(); ++i)
				{
					if (Blocks[i] - Blocks[i - 1] != 112)
						continue;
					std::memset(Blocks[i - 1], 'A', 112);
					fg_Announce(Blocks[i]);
					g_fFree(Blocks[i]);
					return !fg_HandsOutTwice(100);
				}
				ADD_FAILURE() << "no two blocks side by side";
				return true;
			}},
		// The link in a kept block, written after its free: never followed to where it points.
		{"kept-link-wild", " written to after it was freed (the heap's link to the next block kept for reuse)",
			[] { return fg_WriteKeptLink(0x4141414141414140, false); }},
		{"kept-link-outside-idle", " written to after it was freed (the heap's link to the next block kept for reuse)",
			[] { return fg_WriteKeptLink(reinterpret_cast<uint64_t>(g_NotHeap), true); }},
		// A block kept for reuse, its header written over by the block before it: found when the arena gives it
		// back to its core.
		{"overrun-kept", " freed with its header written over (by a write past the end of the block before it?) (size class unknown)",
			[] { return fg_OverrunKept(16); }},
	};

	// The child's side: the case the parent named, on a thread of its own.
	TEST(CHeapFault, Case)
	{
		char const *pCase = getenv(c_CaseVariable);
		if (!pCase)
			GTEST_SKIP() << "run by CHeapFault.EachEndsWithItsReport";
		for (CFaultCase const &Case : c_Cases)
		{
			if (std::string(pCase) != Case.m_pName)
				continue;
			bool bPassed = true;
			if (Case.m_bOnMain)
				bPassed = Case.m_fRun();
			else
				std::thread([&] { bPassed = Case.m_fRun(); }).join();
			EXPECT_TRUE(bPassed) << "a block was handed out twice";
			ADD_FAILURE() << "the fault went unnoticed";
			return;
		}
		ADD_FAILURE() << "no case " << pCase;
	}

	TEST(CHeapFault, EachEndsWithItsReport)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "the sanitizers report faults with their own handlers";
		std::string const Folder = fg_TestCrashFolder();
		for (CFaultCase const &Case : c_Cases)
		{
			CChildProcess Child("/proc/self/exe", {"--gtest_filter=CHeapFault.Case"},
				CChildOptions()
					.f_Environment({std::string(c_CaseVariable) + "=" + Case.m_pName})
					.f_Unset({"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
					.f_Error(CChildOptions::EError_Pipe));
			std::string const Output = Child.f_ReadAll(CChildProcess::EStream_Output);
			std::string const Error = Child.f_ReadAll(CChildProcess::EStream_Error);
			EXPECT_EQ(Child.f_Wait(60), 201) << Case.m_pName << "\n"
											 << Output << Error;
			size_t const At = Output.find("address 0x");
			if (At == std::string::npos)
			{
				ADD_FAILURE() << Case.m_pName << "\n"
							  << Output;
				continue;
			}
			std::string const Address = Output.substr(At + 8, 18);
			if (Case.m_When == EWhen_AtTheCall)
			{
				EXPECT_EQ(Output.find("past the call"), std::string::npos) << Case.m_pName << ": reported later than the call\n"
																		   << Output;
			}
			// The log and the dumps the message names; the dumps go at once, they are large.
			std::string Log;
			for (char const *pKind : {"/CrashLog_", "/MiniDump_", "/FullDump_"})
			{
				size_t const Start = Error.find(Folder + pKind);
				if (Start == std::string::npos)
					continue;
				std::string const Path = Error.substr(Start, Error.find("\r\n", Start) - Start);
				if (std::string_view(pKind) == "/CrashLog_")
					Log = fg_ReadFile(Path);
				unlink(Path.c_str());
			}
			bool const bNotABlock = std::string_view(Case.m_pFound).starts_with(" freed,");
			std::string const Type = std::string("Exception type: Heap: ") + (bNotABlock ? "" : "block ") + Address + Case.m_pFound;
			// Without the handler only the type line is said, on standard error.
			std::string const Line = Case.m_When == EWhen_Unhandled ? Type.substr(std::strlen("Exception type: ")) : Type;
			std::string const &Said = Case.m_When == EWhen_Unhandled ? Error : Log;
			EXPECT_NE(Said.find(Line + (std::string_view(Case.m_pFound).ends_with(")") ? "\r\n" : "")), std::string::npos)
				<< Case.m_pName << ": " << Line << "\n"
				<< Log.substr(0, 300) << Error;
		}
	}
}
