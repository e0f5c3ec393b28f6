#include "vyr/mem/virtual_memory.h"

#include "platform/system_info.h"
#include "platform/virtual_memory.h"
#include "tests/common/child_process.h"
#include "tests/common/proc_status.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>

using namespace NVyr;
using namespace NVyr::NMem;

namespace
{
	constexpr size_t c_G = 65536;
	constexpr size_t c_MiB = size_t(1) << 20;

	// Passes every call to the system, keeps the balance of mapped bytes and fails the calls it is told to.
	struct CRecorder
	{
		char const *m_pFailCall = nullptr; // "mmap", "munmap", "madvise", "mbind"
		int m_FailFlags = 0; // mmap: fail only calls whose flags hold all of these
		int m_Error = 0;
		int64_t m_MappedBytes = 0;
		int m_nHugeTlbCalls = 0;
		int m_nPlacedCalls = 0; // mmap calls at a fixed address
		int m_LastMmapFlags = 0;

		bool fp_Fail(char const *_pCall, int _Flags = 0)
		{
			if (!m_pFailCall || std::strcmp(m_pFailCall, _pCall) != 0 || (_Flags & m_FailFlags) != m_FailFlags)
				return false;
			errno = m_Error;
			return true;
		}
	};
	CRecorder g_Recorder;
	// Other threads of the process (the heap of a thread starting meanwhile) map memory of their own: only the
	// test's thread is recorded and failed.
	thread_local bool t_bRecorded = false;

	void *fg_RecordMmap(void *_pAddress, size_t _Size, int _Protection, int _Flags, int _File, off_t _Offset)
	{
		if (!t_bRecorded)
			return NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMmap(_pAddress, _Size, _Protection, _Flags, _File, _Offset);
		g_Recorder.m_LastMmapFlags = _Flags;
		g_Recorder.m_nHugeTlbCalls += (_Flags & MAP_HUGETLB) != 0;
		g_Recorder.m_nPlacedCalls += (_Flags & MAP_FIXED_NOREPLACE) != 0;
		if (g_Recorder.fp_Fail("mmap", _Flags))
			return MAP_FAILED;
		void *pResult = NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMmap(_pAddress, _Size, _Protection, _Flags, _File, _Offset);
		if (pResult != MAP_FAILED)
			g_Recorder.m_MappedBytes += int64_t(_Size);
		return pResult;
	}

	int fg_RecordMunmap(void *_pAddress, size_t _Size)
	{
		if (!t_bRecorded)
			return NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMunmap(_pAddress, _Size);
		if (g_Recorder.fp_Fail("munmap"))
			return -1;
		int Result = NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMunmap(_pAddress, _Size);
		if (Result == 0)
			g_Recorder.m_MappedBytes -= int64_t(_Size);
		return Result;
	}

	int fg_RecordMadvise(void *_pAddress, size_t _Size, int _Advice)
	{
		if (!t_bRecorded)
			return NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMadvise(_pAddress, _Size, _Advice);
		if (g_Recorder.fp_Fail("madvise"))
			return -1;
		return NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMadvise(_pAddress, _Size, _Advice);
	}

	long fg_RecordMbind(void *_pAddress, unsigned long _Size, int _Mode, unsigned long const *_pNodeMask, unsigned long _MaxNode, unsigned _Flags)
	{
		if (!t_bRecorded)
			return NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMbind(_pAddress, _Size, _Mode, _pNodeMask, _MaxNode, _Flags);
		if (g_Recorder.fp_Fail("mbind"))
			return -1;
		return NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMbind(_pAddress, _Size, _Mode, _pNodeMask, _MaxNode, _Flags);
	}

	class CVirtualMemory : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Exception records keep their back traces on the library's heaps: let those map their first
			// regions before the count starts (a freed block's region stays as the kept one).
			for (size_t Request : {256, 4000})
			{
				size_t Size = Request;
				NMem::CAllocator_Heap::fs_Free(NMem::CAllocator_Heap::fs_Alloc(Size));
			}
			size_t Size = 256;
			NMem::CAllocator_NonTrackedHeap::fs_Free(NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size));
			g_Recorder = {};
			t_bRecorded = true;
			auto const &Default = NPlatform::fg_DefaultVirtualMemorySystemCalls();
			NPlatform::fg_VirtualMemorySystemCalls() = {&fg_RecordMmap, &fg_RecordMunmap, &fg_RecordMadvise, &fg_RecordMbind, Default.m_fMincore, Default.m_fMremap};
		}
		void TearDown() override
		{
			NPlatform::fg_VirtualMemorySystemCalls() = NPlatform::fg_DefaultVirtualMemorySystemCalls();
			t_bRecorded = false;
			fg_Mem_SetShutDown(false);
			// Whatever a test reserved, and whatever a failed or re-aligned reservation mapped on its way, is gone again.
			EXPECT_EQ(g_Recorder.m_MappedBytes, 0);
		}

		static void fs_Fail(char const *_pCall, int _Error, int _Flags = 0)
		{
			g_Recorder.m_pFailCall = _pCall;
			g_Recorder.m_Error = _Error;
			g_Recorder.m_FailFlags = _Flags;
		}
		static void fs_StopFailing() { g_Recorder.m_pFailCall = nullptr; }
	};

	// The class, function and message of the CExceptionMemory that _fCall throws.
	template <typename tf_Call>
	std::string fg_MemoryError(tf_Call &&_fCall)
	{
		try
		{
			_fCall();
		}
		catch (NException::CExceptionMemory const &Exception)
		{
			return std::string(Exception.f_GetClassName()) + " | " + Exception.f_GetFunction() + " | " + Exception.f_GetMessageText();
		}
		return "no exception";
	}

	void fg_ExpectUsable(void *_pAddress, size_t _Size)
	{
		auto *pBytes = static_cast<unsigned char volatile *>(_pAddress);
		pBytes[0] = 1;
		pBytes[_Size - 1] = 2;
		EXPECT_EQ(pBytes[0], 1);
		EXPECT_EQ(pBytes[_Size - 1], 2);
	}
}

TEST_F(CVirtualMemory, RoundsAndAligns)
{
	struct CCase
	{
		char const *m_pName;
		size_t m_Size;
		uintptr_t m_Placement;
		uint32_t m_Type;
		size_t m_Alignment;
		size_t m_ExpectedSize;
	};
	size_t const LargeUnit = std::max(c_G, NPlatform::fg_LargePageMinimum());
	CCase const Cases[] = {
		{"0 means one granule", 0, 0, mc_MemReserve, 0, c_G},
		{"1 byte", 1, 0, mc_MemReserve, 0, c_G},
		{"one granule", c_G, 0, mc_MemReserve | mc_MemCommit, 0, c_G},
		{"granule + 1", c_G + 1, 1, mc_MemReserve | mc_MemCommit, 0, 2 * c_G},
		{"4 MiB + 1", 4 * c_MiB + 1, 0, mc_MemReserve, 0, 4 * c_MiB + c_G},
		{"placement 2 is top-down", 3 * c_G - 5, 2, mc_MemReserve | mc_MemCommit, 0, 3 * c_G},
		{"alignment below the granule", 5000, 0, mc_MemReserve | mc_MemCommit, 4096, c_G},
		{"1 MiB alignment", 1, 0, mc_MemReserve | mc_MemCommit, c_MiB, c_MiB},
		{"1 MiB alignment bottom-up", c_MiB + 1, 1, mc_MemReserve | mc_MemCommit, c_MiB, 2 * c_MiB},
		{"alignment of three granules", 1, 0, mc_MemReserve | mc_MemCommit, 3 * c_G, 3 * c_G},
		{"large pages round to the large page", 1, 0, mc_MemReserve | mc_MemCommit | mc_MemLargePages, 0, LargeUnit},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		size_t Size = Case.m_Size;
		void *pAddress = fg_AllocVirtualMemory(Size, Case.m_Placement, Case.m_Type, -1, Case.m_Alignment);
		ASSERT_NE(pAddress, nullptr);
		EXPECT_EQ(Size, Case.m_ExpectedSize);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pAddress) % c_G, 0u);
		if (Case.m_Alignment)
		{
			EXPECT_EQ(reinterpret_cast<uintptr_t>(pAddress) % Case.m_Alignment, 0u);
		}
		fg_ExpectUsable(pAddress, Size);
		NSys::fg_Mem_VirtualFree(pAddress, Size);
	}
}

TEST_F(CVirtualMemory, Placement)
{
	size_t Size = c_G;
	void *pTopDown = fg_AllocVirtualMemory(Size, mc_PlacementTopDown, mc_MemReserve, -1, 0);
	void *pBottomUp = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	EXPECT_LT(pBottomUp, pTopDown);

	// An exact address is taken when it is free, and is only a wish when it is not.
	void *pAbove = static_cast<char *>(pBottomUp) + Size;
	void *pExact = fg_AllocVirtualMemory(Size, reinterpret_cast<uintptr_t>(pAbove), mc_MemReserve, -1, 0);
	void *pTaken = fg_AllocVirtualMemory(Size, reinterpret_cast<uintptr_t>(pAbove), mc_MemReserve, -1, 0);
	EXPECT_EQ(pExact, pAbove);
	EXPECT_NE(pTaken, pAbove);

	// After shut-down every request goes top-down.
	fg_Mem_SetShutDown(true);
	void *pLate = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	EXPECT_GT(pLate, pBottomUp);

	for (void *pAddress : {pTopDown, pBottomUp, pExact, pTaken, pLate})
		NSys::fg_Mem_VirtualFree(pAddress, Size);
}

TEST_F(CVirtualMemory, BottomUpReusesReleasedRangesAndStopsProbingWhenFull)
{
	size_t Size = 2 * c_G;
	void *pFirst = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	NSys::fg_Mem_VirtualFree(pFirst, Size);
	void *pAgain = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	EXPECT_EQ(pAgain, pFirst);

	// Every low address taken: one search gives up and the following requests go anywhere at once.
	fs_Fail("mmap", EEXIST, MAP_FIXED_NOREPLACE);
	void *pFull = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	int const nProbes = g_Recorder.m_nPlacedCalls;
	EXPECT_GT(nProbes, 1);
	void *pFullAgain = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	EXPECT_EQ(g_Recorder.m_nPlacedCalls, nProbes);
	fs_StopFailing();

	// A low range released makes the search resume there.
	NSys::fg_Mem_VirtualFree(pAgain, Size);
	void *pLow = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	EXPECT_EQ(pLow, pFirst);
	for (void *pAddress : {pFull, pFullAgain, pLow})
		NSys::fg_Mem_VirtualFree(pAddress, Size);
}

TEST_F(CVirtualMemory, FallsBackWhenPlacementOrLargePagesFail)
{
	size_t LowSize = 1;
	void *pLow = fg_AllocVirtualMemory(LowSize, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	size_t Size = 1;
	fs_Fail("mmap", ENOMEM, MAP_FIXED_NOREPLACE);
	void *pAddress = fg_AllocVirtualMemory(Size, mc_PlacementBottomUp, mc_MemReserve, -1, 0);
	NSys::fg_Mem_VirtualFree(pAddress, Size);
	fs_StopFailing();
	// Lets later bottom-up requests search the low addresses again.
	NSys::fg_Mem_VirtualFree(pLow, LowSize);

	Size = 1;
	fs_Fail("mmap", ENOMEM, MAP_HUGETLB);
	pAddress = fg_AllocVirtualMemory(Size, 0, mc_MemReserve | mc_MemCommit | mc_MemLargePages, -1, 0);
	EXPECT_EQ(g_Recorder.m_nHugeTlbCalls, 1);
	EXPECT_EQ(g_Recorder.m_LastMmapFlags & MAP_HUGETLB, 0);
	fg_ExpectUsable(pAddress, Size);
	NSys::fg_Mem_VirtualFree(pAddress, Size);
}

TEST_F(CVirtualMemory, ReserveFlagsChooseCommit)
{
	for (uint32_t Flags : {10u, 0u})
	{
		size_t Size = 100;
		void *pAddress = fg_Mem_VirtualReserve(Size, 0, Flags, -1);
		EXPECT_EQ(Size, c_G);
		EXPECT_EQ((g_Recorder.m_LastMmapFlags & MAP_NORESERVE) != 0, Flags == 10u) << Flags;
		NSys::fg_Mem_VirtualFree(pAddress, Size);
	}
}

TEST_F(CVirtualMemory, DecommittedPagesReadZero)
{
	size_t const PageSize = NPlatform::fg_PageSize();
	size_t Size = 4 * PageSize;
	auto *pBytes = static_cast<unsigned char *>(fg_AllocVirtualMemory(Size, 0, mc_MemReserve | mc_MemCommit, -1, 0));
	std::memset(pBytes, 0xAB, Size);

	// A range that only touches a page decommits all of it.
	NSys::fg_Mem_VirtualDecommit(pBytes + PageSize + 10, 20);
	NSys::fg_Mem_VirtualCommit(pBytes + PageSize, PageSize);
	for (size_t iByte = 0; iByte < 3 * PageSize; ++iByte)
	{
		unsigned char Expected = iByte / PageSize == 1 ? 0 : 0xAB;
		if (pBytes[iByte] != Expected)
		{
			ADD_FAILURE() << "byte " << iByte << " reads " << int(pBytes[iByte]);
			break;
		}
	}

	NSys::fg_Mem_VirtualDecommit(pBytes, Size);
	NSys::fg_Mem_VirtualCommit(pBytes, Size);
	for (size_t iByte = 0; iByte < Size; ++iByte)
		ASSERT_EQ(pBytes[iByte], 0) << iByte;
	NSys::fg_Mem_VirtualFree(pBytes, Size);
}

TEST_F(CVirtualMemory, FailuresThrowTheSystemText)
{
	size_t Size = 0;
	void *pAddress = fg_AllocVirtualMemory(Size, 0, mc_MemReserve | mc_MemCommit, -1, 0);

	struct CCase
	{
		char const *m_pCall;
		int m_Error;
		int m_Operation; // 0 reserve, 1 aligned reserve, 2 decommit, 3 free
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"mmap", ENOMEM, 0, "CExceptionMemory | fg_AllocVirtualMemory | Linux returned an error from mmap: Cannot allocate memory"},
		{"mmap", 0x7fff, 0, "CExceptionMemory | fg_AllocVirtualMemory | Linux returned an error from mmap: 0x00007fff"},
		{"mmap", ENOMEM, 1, "CExceptionMemory | fg_AllocVirtualMemory | Linux returned an error from mmap: Cannot allocate memory"},
		{"madvise", EINVAL, 2, "CExceptionMemory | NVyr::NSys::fg_Mem_VirtualDecommit | Linux returned an error from madvise: Invalid argument"},
		{"munmap", EINVAL, 3, "CExceptionMemory | NVyr::NSys::fg_Mem_VirtualFree | Linux returned an error from munmap: Invalid argument"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pExpected);
		fs_Fail(Case.m_pCall, Case.m_Error);
		EXPECT_EQ(fg_MemoryError(
					  [&] {
						  size_t NewSize = 1;
						  switch (Case.m_Operation)
						  {
						  case 0:
							  (void)fg_AllocVirtualMemory(NewSize, 0, mc_MemReserve, -1, 0);
							  break;
						  case 1:
							  (void)fg_AllocVirtualMemory(NewSize, 1, mc_MemReserve | mc_MemCommit, -1, 4 * c_MiB);
							  break;
						  case 2:
							  NSys::fg_Mem_VirtualDecommit(pAddress, Size);
							  break;
						  case 3:
							  NSys::fg_Mem_VirtualFree(pAddress, Size);
							  break;
						  }
					  }),
			Case.m_pExpected);
	}

	// Releasing nothing makes no call that could fail.
	NSys::fg_Mem_VirtualFree(nullptr, Size);
	fs_StopFailing();
	NSys::fg_Mem_VirtualFree(pAddress, Size);
}

TEST_F(CVirtualMemory, PreferredNumaNode)
{
	size_t Size = 1;
	void *pAddress = fg_AllocVirtualMemory(Size, 0, mc_MemReserve | mc_MemCommit, 0, 0);
	fg_ExpectUsable(pAddress, Size);
	NSys::fg_Mem_VirtualFree(pAddress, Size);
	if (!NPlatform::fg_NumaAvailable())
		GTEST_SKIP() << "no NUMA policy support";
	fs_Fail("mbind", EINVAL);
	Size = 1;
	EXPECT_EQ(fg_MemoryError([&] { (void)fg_AllocVirtualMemory(Size, 0, mc_MemReserve, 0, 0); }),
		"CExceptionMemory | fg_AllocVirtualMemory | Linux returned an error from mbind: Invalid argument");
}

namespace
{
	// How a refused move treats its target before it fails, as kernels differ (and another thread may map
	// meanwhile): the range at g_RefusedMove.m_pTarget is left alone, unmapped, or unmapped and mapped again
	// by someone else, whose page then reads 0x5C.
	enum ERefusal
	{
		ERefusal_TargetKept,
		ERefusal_TargetUnmapped,
		ERefusal_TargetTaken,
	};
	struct CRefusedMove
	{
		ERefusal m_Refusal = ERefusal_TargetKept;
		void *m_pTarget = nullptr;
		size_t m_TargetSize = 0;
	};
	CRefusedMove g_RefusedMove;

	void *fg_RefuseMremap(void *, size_t, size_t, int, void *)
	{
		void *pTarget = g_RefusedMove.m_pTarget;
		size_t const Size = g_RefusedMove.m_TargetSize;
		if (g_RefusedMove.m_Refusal != ERefusal_TargetKept)
		{
			munmap(pTarget, Size); // the kernel's own unmap: the recorder does not see it
			g_Recorder.m_MappedBytes -= int64_t(Size);
		}
		if (g_RefusedMove.m_Refusal == ERefusal_TargetTaken)
		{
			void *pOther = mmap(pTarget, c_G, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
			EXPECT_EQ(pOther, pTarget);
			std::memset(pOther, 0x5C, c_G);
		}
		errno = ENOMEM;
		return MAP_FAILED;
	}

	[[nodiscard]] bool fg_IsMapped(void *_pAddress)
	{
		unsigned char Page = 0;
		return mincore(_pAddress, NPlatform::fg_PageSize(), &Page) == 0;
	}
}

// Mended: a refused move left its target reserved whenever the kernel refused before unmapping it (one that
// checks the address-space limit first), and the heap took the target for gone. Now the target goes back
// exactly when it is still the caller's: never a range the kernel unmapped, nor one another mapping took since.
TEST_F(CVirtualMemory, ARefusedMoveReleasesItsTargetOnlyWhileItIsOurs)
{
	struct CCase
	{
		char const *m_pName;
		ERefusal m_Refusal;
	};
	CCase const Cases[] = {
		{"refused before the target was touched", ERefusal_TargetKept},
		{"refused after the target was unmapped", ERefusal_TargetUnmapped},
		{"refused after the target was unmapped and taken by another mapping", ERefusal_TargetTaken},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		size_t FromSize = 2 * c_G, ToSize = 8 * c_G;
		auto *pFrom = static_cast<unsigned char *>(fg_AllocVirtualMemory(FromSize, 0, mc_MemReserve, -1, 0));
		void *pTo = fg_AllocVirtualMemory(ToSize, 0, mc_MemReserve, -1, 0);
		std::memset(pFrom, 0x3A, FromSize);
		g_RefusedMove = {Case.m_Refusal, pTo, ToSize};
		NPlatform::fg_VirtualMemorySystemCalls().m_fMremap = &fg_RefuseMremap;
		NPlatform::CSystemCallError Error = NPlatform::fg_VirtualMove(pFrom, FromSize, pTo, ToSize);
		NPlatform::fg_VirtualMemorySystemCalls().m_fMremap = NPlatform::fg_DefaultVirtualMemorySystemCalls().m_fMremap;
		EXPECT_EQ(Error.m_Error, ENOMEM);
		EXPECT_STREQ(Error.m_pCall, "mremap");
		EXPECT_EQ(pFrom[0], 0x3A);
		EXPECT_EQ(pFrom[FromSize - 1], 0x3A);
		if (Case.m_Refusal == ERefusal_TargetTaken)
		{
			// The other mapping is as its owner left it.
			ASSERT_TRUE(fg_IsMapped(pTo));
			EXPECT_EQ(static_cast<unsigned char *>(pTo)[0], 0x5C);
			EXPECT_EQ(static_cast<unsigned char *>(pTo)[c_G - 1], 0x5C);
			munmap(pTo, c_G);
		}
		else
		{
			EXPECT_FALSE(fg_IsMapped(pTo));
		}
		NSys::fg_Mem_VirtualFree(pFrom, FromSize);
		// The balance of the recorder (TearDown): the target went back once, or was never ours to give back.
		EXPECT_EQ(g_Recorder.m_MappedBytes, 0);
	}
}

// The same with the system's own move under an address-space limit that leaves room for the target but not for
// the target and the growth at once: each refused attempt leaves the address space in use as it was, so the
// next attempt finds the room again. (A kernel that unmaps the target before its check lets the move through.)
TEST(CVirtualMemoryMove, ARefusedGrowthUnderALimitLeavesNoReservation)
{
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(60, [] {
		constexpr size_t c_From = 8 * c_MiB, c_To = 64 * c_MiB;
		NPlatform::CReserveRequest Request;
		Request.m_Size = c_From;
		void *pFrom = nullptr;
		if (NPlatform::fg_VirtualReserve(Request, pFrom))
			return 10;
		std::memset(pFrom, 0x3A, c_From);
		uint64_t const Before = NVyrTest::fg_AddressSpace();
		rlimit Limit;
		Limit.rlim_cur = Limit.rlim_max = Before + c_To + 8 * c_MiB;
		if (setrlimit(RLIMIT_AS, &Limit) != 0)
			return 11;
		for (int Attempt = 0; Attempt < 3; ++Attempt)
		{
			Request.m_Size = c_To;
			void *pTo = nullptr;
			if (NPlatform::fg_VirtualReserve(Request, pTo))
				return 20 + Attempt; // no room: an earlier attempt kept its target
			if (!NPlatform::fg_VirtualMove(pFrom, c_From, pTo, c_To))
				return 0; // moved: this kernel checks the limit after unmapping the target
			if (NVyrTest::fg_AddressSpace() > Before + c_To / 2)
				return 30 + Attempt;
			if (static_cast<unsigned char *>(pFrom)[c_From - 1] != 0x3A)
				return 40 + Attempt;
		}
		return 0;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
}

// A reservation resized where it is: it grows into free address space after it and keeps its content, a growth
// into a taken range or past the address-space limit changes nothing, and a shrink gives its tail back.
TEST(CVirtualMemoryResize, GrowsWhereItIsOrNotAtAllAndShrinksItsTail)
{
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(60, [] {
		NPlatform::CReserveRequest Request;
		Request.m_Size = 25 * c_MiB;
		void *pRoom = nullptr;
		if (NPlatform::fg_VirtualReserve(Request, pRoom))
			return 10;
		// 8 MiB at the start of a free 25 MiB range; its last MiB is taken below.
		auto *p = static_cast<unsigned char *>(pRoom);
		if (NPlatform::fg_VirtualRelease(p + 8 * c_MiB, 17 * c_MiB))
			return 11;
		std::memset(p, 0x3A, 8 * c_MiB);
		if (NPlatform::fg_VirtualResize(p, 8 * c_MiB, 24 * c_MiB))
			return 12;
		if (p[8 * c_MiB - 1] != 0x3A || p[24 * c_MiB - 1] != 0)
			return 13;
		Request.m_Size = c_MiB;
		Request.m_Placement = NPlatform::EReservePlacement_Exact;
		Request.m_pAddress = p + 24 * c_MiB;
		void *pTaken = nullptr;
		if (NPlatform::fg_VirtualReserve(Request, pTaken))
			return 21;
		static_cast<unsigned char *>(pTaken)[0] = 0x5C;
		NPlatform::CSystemCallError Error = NPlatform::fg_VirtualResize(p, 24 * c_MiB, 32 * c_MiB);
		if (Error.m_Error != ENOMEM || std::strcmp(Error.m_pCall, "mremap") != 0)
			return 14;
		if (static_cast<unsigned char *>(pTaken)[0] != 0x5C || p[24 * c_MiB - 1] != 0)
			return 15;
		(void)NPlatform::fg_VirtualRelease(pTaken, c_MiB);
		// Past the limit: refused, the reservation as it was.
		rlimit Limit;
		Limit.rlim_cur = Limit.rlim_max = NVyrTest::fg_AddressSpace() + 4 * c_MiB;
		if (setrlimit(RLIMIT_AS, &Limit) != 0)
			return 16;
		if (!NPlatform::fg_VirtualResize(p, 24 * c_MiB, 32 * c_MiB) || p[0] != 0x3A || p[24 * c_MiB - 1] != 0)
			return 17;
		// Shrunk: the tail is no longer mapped.
		if (NPlatform::fg_VirtualResize(p, 24 * c_MiB, 4 * c_MiB) || p[4 * c_MiB - 1] != 0x3A)
			return 18;
		unsigned char Pages;
		if (mincore(p + 4 * c_MiB, 4096, &Pages) == 0 || errno != ENOMEM)
			return 19;
		return NPlatform::fg_VirtualRelease(p, 4 * c_MiB) ? 20 : 0;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
}
