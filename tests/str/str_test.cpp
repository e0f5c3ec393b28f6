// Blocks and handles: sizes, sharing, copy before write, the commit step.

#include "tests/str/test_heap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	// Brackets a test with the live block count of heap 0. TearDown runs after the handles of the
	// test body are gone, so a leak leaves the count higher than before and a second free leaves
	// it lower.
	class StrBlock : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The counter is static and outlives a test, so a baseline is taken instead of
			// expecting zero. The request list is emptied for the same reason.
			m_nLiveBefore = CTestAlloc::ms_nLive;
			CTestAlloc::ms_Requests.clear();
		}
		void TearDown() override { EXPECT_EQ(CTestAlloc::ms_nLive, m_nLiveBefore) << "a block leaked or was freed twice"; }

		int64_t m_nLiveBefore = 0;
	};
}

TEST_F(StrBlock, NullHandleIsTheEmptyTextWithTagOne)
{
	// Empty text is held as a null block, so these reads must work without one and f_GetStr must
	// still give a terminated text.
	CTestStr Str;
	EXPECT_EQ(Str.f_GetBlock(), nullptr);
	EXPECT_STREQ(Str.f_GetStr(), "");
	EXPECT_EQ(Str.f_GetLength(), 0);
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_CodePoint);
	EXPECT_TRUE(Str == "");
	EXPECT_FALSE(Str == "a");
	EXPECT_TRUE(CTestStr("").f_GetBlock() == nullptr);
	EXPECT_EQ(CWStr().f_GetStr()[0], 0);
	EXPECT_EQ(CUStr().f_GetStr()[0], 0u);
}

TEST_F(StrBlock, ConstructionReservesOnceAndKeepsTheGrantedBlock)
{
	CTestStr Str("abc");
	// 24 header bytes plus 4 units make 28. The heap rounds 28 + 2 up to 32 and grants 30, which
	// leaves 30 - 24 = 6 units of capacity.
	ASSERT_EQ(CTestAlloc::ms_Requests, std::vector<size_t>{28}); // the text measured first: 4 units asked
	EXPECT_EQ(Str.f_GetLength(), 3);
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_CodePoint);
	EXPECT_EQ(fg_Capacity(Str.f_GetBlock()), 6u); // 30 usable bytes; the commit keeps that block
	EXPECT_TRUE(Str == "abc");
	EXPECT_FALSE(Str == "ab");
	EXPECT_FALSE(Str == "abcd");
}

TEST(StrAllocSize, RoundsToPowersOfTwoAndRefusesWhatTheLengthFieldCannotHold)
{
	using CImp8 = CStr::CImp;
	using CImp16 = CWStr::CImp;
	using CImp32 = CUStr::CImp;
	struct CCase
	{
		uint64_t m_nUnits;
		uint64_t m_Size8, m_Size16, m_Size32;
	};
	// A size is 24 header bytes plus the unit count, at least 2 and rounded up to a power of two,
	// times the unit width. 33 units become 64: 24 + 64 = 88, 24 + 128 = 152 and 24 + 256 = 280.
	CCase const Cases[] = {
		{0, 26, 28, 32},
		{1, 26, 28, 32},
		{2, 26, 28, 32},
		{3, 28, 32, 40},
		{4, 28, 32, 40},
		{32, 56, 88, 152},
		{33, 88, 152, 280},
	};
	for (auto const &Case : Cases)
	{
		EXPECT_EQ(CImp8::fs_GetAllocSize(Case.m_nUnits), Case.m_Size8) << Case.m_nUnits;
		EXPECT_EQ(CImp16::fs_GetAllocSize(Case.m_nUnits), Case.m_Size16) << Case.m_nUnits;
		EXPECT_EQ(CImp32::fs_GetAllocSize(Case.m_nUnits), Case.m_Size32) << Case.m_nUnits;
	}
	uint64_t const MaxLengthField = (uint64_t(1) << 62) - 1;
	EXPECT_EQ(CImp8::fs_GetAllocSize(MaxLengthField), (uint64_t(1) << 62) + 24); // length 2^62 - 2 still fits
	// The first value is one more than 62 bits can hold. The third plus the 24 header bytes is
	// exactly 2^64, which wraps to 0, so the limit must be tested before the header is added.
	for (uint64_t nUnits : {MaxLengthField + 1, uint64_t(1) << 63, ~uint64_t(0) - 23, ~uint64_t(0)})
	{
		try
		{
			(void)CImp8::fs_GetAllocSize(nUnits);
			ADD_FAILURE() << nUnits;
		}
		catch (NException::CException const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetClassName(), "CException");
			EXPECT_STREQ(Exception.f_GetMessageText(), "String size would exceed maximum size that can be held in a mint");
		}
	}
	EXPECT_THROW((void)CImp16::fs_GetAllocSize(MaxLengthField + 1), NException::CException);
	// 2^61 + 1 units round up to 2^62, which at 4 bytes each is 2^64. With 2^61 units the product
	// is 2^63, and the header still fits.
	EXPECT_THROW((void)CImp32::fs_GetAllocSize((uint64_t(1) << 61) + 1), NException::CException); // size would pass 64 bits
	EXPECT_NO_THROW((void)CImp32::fs_GetAllocSize(uint64_t(1) << 61));
}

TEST_F(StrBlock, ALengthBeyondTheLimitLeavesTheString)
{
	CTestStr Str("keep");
	auto *pBlock = Str.f_GetBlock();
	mint Position = Str.f_GetLength();
	// The refusal must come before the block is written or replaced, so the same pointer and text
	// are expected afterwards.
	EXPECT_THROW(Str.f_AppendFill(Position, 'x', mint(1) << 62), NException::CException);
	EXPECT_EQ(Str.f_GetBlock(), pBlock);
	EXPECT_TRUE(Str == "keep");
}

TEST_F(StrBlock, AnExhaustedHeapLeavesEveryHandleAsItWas)
{
	CTestStr Owned("caf\xE9");
	CTestStr Shared("shared");
	CTestStr Other = Shared;
	auto *pOwned = Owned.f_GetBlock();
	// The flag is static and SetUp does not clear it. It must be reset below, or allocations in
	// later tests would throw too; EXPECT_THROW lets the test run on to that reset even when an
	// expectation fails.
	CTestAlloc::ms_bFail = true;
	// 4 characters and a terminator round to 8 units: 32 bytes asked, 62 granted, capacity 38.
	// Another 40 characters need 45 units, so this append cannot finish in place.
	EXPECT_THROW(Owned += "0123456789012345678901234567890123456789", NException::CExceptionMemory); // must grow
	EXPECT_THROW(Owned.f_ConvertToUtf8(EStrEncoding_Utf), NException::CExceptionMemory); // must rebuild
	EXPECT_THROW(Shared += "!", NException::CExceptionMemory); // must copy
	CTestAlloc::ms_bFail = false;
	// The append stopped where the block was full; the text ends at its last terminator and keeps its start.
	EXPECT_EQ(Owned.f_GetBlock(), pOwned);
	EXPECT_EQ(std::string(Owned.f_GetStr()).substr(0, 4), "caf\xE9");
	// A stored length that was not brought in line with the interrupted append would differ from
	// the position of the terminator.
	EXPECT_EQ(size_t(Owned.f_GetLength()), std::strlen(Owned.f_GetStr()));
	EXPECT_EQ(Owned.f_GetEncoding(), EStrEncoding_CodePoint);
	EXPECT_EQ(Shared.f_GetBlock(), Other.f_GetBlock());
	EXPECT_TRUE(Shared == "shared");
}

TEST_F(StrBlock, CopiesShareAndAWriteCopiesFirst)
{
	CTestStr A("shared text");
	CTestStr B = A;
	EXPECT_EQ(A.f_GetBlock(), B.f_GetBlock());
	EXPECT_EQ(fg_RefCount(A.f_GetBlock()), 2);

	B += "!";
	EXPECT_NE(A.f_GetBlock(), B.f_GetBlock());
	EXPECT_EQ(fg_RefCount(A.f_GetBlock()), 1);
	EXPECT_EQ(fg_RefCount(B.f_GetBlock()), 1);
	EXPECT_TRUE(A == "shared text");
	EXPECT_TRUE(B == "shared text!");

	// A re-encoding writer replaces the block too: the other handle keeps its text and its tag.
	CTestStr C("caf\xE9");
	CTestStr D = C;
	mint Position = D.f_GetLength();
	// Position is updated by the call. It starts at 4, the single unit E9 becomes C3 A9, and with
	// the exclamation mark it ends at 6; the commit below needs that value, not the old length
	// plus 1.
	D.f_Append(Position, EStrEncoding_Utf, "!", 1);
	D.f_CommitLength(Position);
	EXPECT_TRUE(D == "caf\xC3\xA9!");
	EXPECT_EQ(D.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_TRUE(C == "caf\xE9");
	EXPECT_EQ(C.f_GetEncoding(), EStrEncoding_CodePoint);
}

TEST_F(StrBlock, AssignmentAndMoveKeepCountsRight)
{
	CTestStr A("text");
	auto const &Self = A;
	// With a count of 1, an assignment that released the old block before counting the new one
	// would free the text it is about to keep.
	A = Self;
	EXPECT_TRUE(A == "text");
	EXPECT_EQ(fg_RefCount(A.f_GetBlock()), 1);

	CTestStr B("other");
	B = A;
	EXPECT_EQ(fg_RefCount(A.f_GetBlock()), 2);

	CTestStr C(std::move(B));
	// A move hands the reference over without counting, so the block still has two owners, A and
	// C, and the source handle is left empty.
	EXPECT_EQ(B.f_GetBlock(), nullptr);
	EXPECT_EQ(C.f_GetBlock(), A.f_GetBlock());
	auto &Same = C;
	C = std::move(Same);
	EXPECT_TRUE(C == "text");
	C.f_Clear();
	EXPECT_EQ(C.f_GetBlock(), nullptr);
	EXPECT_EQ(fg_RefCount(A.f_GetBlock()), 1);
}

TEST_F(StrBlock, TextFromTheOwnBlockSurvivesTheWrite)
{
	CTestStr Str("abcdef");
	// The source lies inside the block that is being assigned to, so its text must be read before
	// that block is released or overwritten.
	Str = Str.f_GetStr() + 2;
	EXPECT_TRUE(Str == "cdef");
	Str += Str;
	EXPECT_TRUE(Str == "cdefcdef");
	Str += Str.f_GetStr() + 4;
	EXPECT_TRUE(Str == "cdefcdefcdef");
	for (int i = 0; i < 6; ++i)
		Str += Str; // grows past the first block while reading itself
	// The loop starts with 12 units and doubles them six times: 12 * 64 = 768.
	EXPECT_EQ(Str.f_GetLength(), 12 * 64);
}

TEST_F(StrBlock, CommitReleasesMeasuresAndTrims)
{
	CTestStr Str("abc");
	Str.f_CommitLength(0);
	EXPECT_EQ(Str.f_GetBlock(), nullptr);

	// -1: measure at the first zero unit
	Str = "abcdef";
	// A writable block for 6 characters and the terminator is requested before the raw write,
	// because f_GetWritable is used to change units directly.
	Str.f_Reserve(7);
	Str.f_GetWritable()[4] = 0;
	Str.f_CommitLength(-1);
	EXPECT_EQ(Str.f_GetLength(), 4);
	CTestStr Emptied("abc");
	Emptied.f_Reserve(4);
	Emptied.f_GetWritable()[0] = 0;
	Emptied.f_CommitLength(-1); // measures 0: the block goes
	EXPECT_EQ(Emptied.f_GetBlock(), nullptr);

	// Large block, short text: trimmed to the allocation for length + 34 units (88 bytes asked, 94 granted).
	Str.f_Reserve(1000);
	EXPECT_GE(fg_Capacity(Str.f_GetBlock()), 1000u);
	mint Position = 0;
	Str.f_Append(Position, EStrEncoding_CodePoint, "0123456789", 10);
	// Emptied here so that the list compared below holds only the request made by the trim.
	CTestAlloc::ms_Requests.clear();
	Str.f_CommitLength(Position);
	EXPECT_EQ(CTestAlloc::ms_Requests, std::vector<size_t>{88});
	EXPECT_EQ(fg_Capacity(Str.f_GetBlock()), 70u);
	EXPECT_TRUE(Str == "0123456789");

	// Capacity 38 (62 bytes): 96 rounded is not below 62, the block stays.
	CTestStr Small("abcdefghijklmnopq");
	auto *pBlock = Small.f_GetBlock();
	Position = 0;
	Small.f_Append(Position, EStrEncoding_CodePoint, "0123456789", 10);
	Small.f_CommitLength(Position);
	EXPECT_EQ(Small.f_GetBlock(), pBlock);
	EXPECT_EQ(fg_Capacity(pBlock), 38u);
}

TEST_F(StrBlock, TrimBoundaryFollowsTheRoundedAllocationForThirtyFourMoreUnits)
{
	// Length L is trimmed only when the size for L + 34 units, rounded to 32 bytes, is below the block size.
	struct CCase
	{
		mint m_Reserve, m_Length;
		bool m_bTrimmed;
	};
	// A reservation of 200 units gets 280 bytes asked, 286 granted (capacity 262).
	CCase const Cases[] = {
		{200, 10, true}, // 44 units -> 64 -> 88 bytes -> 96 < 286
		{200, 94, true}, // 128 units -> 152 bytes -> 160 < 286
		{200, 95, false}, // 129 units -> 256 -> 280 bytes -> 288, not below 286
		{200, 261, false}, // the block is exactly full
	};
	for (auto const &Case : Cases)
	{
		CTestStr Str;
		Str.f_Reserve(Case.m_Reserve);
		// 200 units round to 256, so 280 bytes are asked, 286 granted, and (286 - 24) is 262. The
		// expectations in the table hold only for this block size, hence the ASSERT.
		ASSERT_EQ(fg_Capacity(Str.f_GetBlock()), 262u);
		mint Position = Str.f_AppendFill(0, 'x', Case.m_Length);
		auto *pBlock = Str.f_GetBlock();
		Str.f_CommitLength(Position);
		// The old pointer is compared as an address only; after a trim its block may already be
		// freed.
		EXPECT_EQ(Str.f_GetBlock() != pBlock, Case.m_bTrimmed) << Case.m_Length;
		EXPECT_EQ(Str.f_GetLength(), Case.m_Length);
	}
}

TEST_F(StrBlock, CopyBeforeWriteOfAnUnmeasuredBlockCopiesUpToTheCapacity)
{
	CTestStr A;
	A.f_Reserve(20);
	// Eleven bytes include the terminator. It is needed because the commit with -2 stores no
	// length, and a later measurement has to find the end.
	std::memcpy(A.f_GetWritable(), "unmeasured", 11);
	A.f_CommitLength(-2); // raw writer: length not measured
	CTestStr B = A;
	B.f_Reserve(40); // shared: copied, old length word kept
	EXPECT_NE(A.f_GetBlock(), B.f_GetBlock());
	EXPECT_STREQ(B.f_GetStr(), "unmeasured");
	EXPECT_EQ(B.f_GetLength(), 10);
	EXPECT_EQ(A.f_GetLength(), 10);

	// A smaller request cuts the copy; the copy stays a terminated text.
	CTestStr C("0123456789");
	CTestStr D = C;
	D.f_Reserve(4);
	// 4 units ask for 28 bytes and get 30, so the capacity is 6 and the unit checked is the one at
	// index 5.
	EXPECT_EQ(D.f_GetStr()[fg_Capacity(D.f_GetBlock()) - 1], 0);
	EXPECT_TRUE(C == "0123456789");
}

TEST_F(StrBlock, ConcatenationNeverSharesAnOperand)
{
	CTestStr Empty;
	EXPECT_EQ((Empty + Empty).f_GetBlock(), nullptr);
	CTestStr A("left");
	CTestStr Sum = A + Empty;
	// An empty right operand would make sharing the left block possible, but the sum must still
	// get a block of its own.
	EXPECT_NE(Sum.f_GetBlock(), A.f_GetBlock());
	EXPECT_TRUE(Sum == "left");
	EXPECT_TRUE((A + CTestStr("right")) == "leftright");
	EXPECT_TRUE((A + "!") == "left!");
	EXPECT_TRUE(("<" + A) == "<left");
	CTestStr Utf("\xC3\xA9", EStrEncoding_Utf);
	CTestStr Mixed = A + Utf; // takes the left tag, then reconciles
	EXPECT_EQ(Mixed.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_TRUE(Mixed == "left\xC3\xA9");
}

TEST_F(StrBlock, AppendFillWritesAtThePositionAndKeepsTheTag)
{
	CTestStr Str("\xC3\xA9", EStrEncoding_Utf);
	mint Position = Str.f_AppendFill(Str.f_GetLength(), '-', 3);
	EXPECT_EQ(Position, 5);
	// A count of 0 writes nothing and returns the position unchanged, so the commit still sees 2 +
	// 3 = 5.
	Position = Str.f_AppendFill(Position, '+', 0);
	Str.f_CommitLength(Position);
	EXPECT_TRUE(Str == "\xC3\xA9---");
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_Utf);
}

TEST_F(StrBlock, HandlesOfDifferentHeapsNeverShareABlock)
{
	// The fixture watches heap 0 only, so the other heap is checked by hand. The inner scope
	// destroys all three handles before the final comparison.
	int64_t nOtherBefore = CTestAllocOtherHeap::ms_nLive;
	{
		CTestStr A("text");
		CTestStrOtherHeap B(A);
		EXPECT_NE(static_cast<void *>(B.f_GetBlock()), static_cast<void *>(A.f_GetBlock()));
		EXPECT_EQ(CTestAllocOtherHeap::ms_nLive, nOtherBefore + 1);
		CTestStr C;
		C = B;
		EXPECT_NE(static_cast<void *>(C.f_GetBlock()), static_cast<void *>(B.f_GetBlock()));
		EXPECT_TRUE(C == "text");
		B = CTestStr();
		EXPECT_EQ(B.f_GetBlock(), nullptr);
	}
	EXPECT_EQ(CTestAllocOtherHeap::ms_nLive, nOtherBefore);
}

TEST_F(StrBlock, ABlockNobodyOwnsIsNeverCountedWrittenOrFreed)
{
	// A header with its units directly behind it, as in a heap block. The length word holds 5 in
	// its low 62 bits and a 1 above them; the capacity is 8 units, marked as not owned.
	struct
	{
		CStrBlock m_Header;
		char m_Units[8];
	} Static{{{1}, CStrBlock::mc_CapacityNotOwned | 8, {(uint64_t(1) << 62) | 5}}, "fixed"};

	{
		CTestStr A = CTestStr::fs_AdoptBlock(&Static.m_Header);
		CTestStr B = A;
		EXPECT_EQ(Static.m_Header.m_RefCount.load(), 1);
		// The count is still 1 and "fixed!" with its terminator needs 7 of 8 units, so neither
		// sharing nor lack of room forces a copy here. The not-owned mark alone must do it.
		B += "!";
		EXPECT_NE(B.f_GetBlock(), &Static.m_Header);
		EXPECT_TRUE(B == "fixed!");
		EXPECT_TRUE(A == "fixed");
	}
	// Both handles are destroyed by now; they must have left the count alone.
	EXPECT_EQ(Static.m_Header.m_RefCount.load(), 1);
	EXPECT_STREQ(Static.m_Units, "fixed");
}

TEST(StrThreads, ASharedBlockIsNeverChangedThroughAnotherHandle)
{
	// The counters and the request list of the test heap are plain statics, so the threads use
	// CStr and CWStr instead of the test types.
	CStr const Original("the text every thread starts from");
	CWStr const Wide(Original);
	constexpr int c_nThreads = 8;
	std::vector<std::thread> Threads;
	std::atomic<int> nFailures{0};
	for (int iThread = 0; iThread < c_nThreads; ++iThread)
	{
		Threads.emplace_back([&] {
			for (int i = 0; i < 2000; ++i)
			{
				CStr Copy = Original;
				// Taken before Copy is changed, so Second shares its block with Original while
				// other threads do the same.
				CStr Second = Copy;
				Copy += "+";
				mint Position = 0;
				Second.f_Append(Position, EStrEncoding_Utf, "\xC3\xA9", 2); // replaces the text at 0
				Second.f_CommitLength(Position);
				CWStr WideCopy = Wide;
				WideCopy += u"\u00E9";
				if (Copy.f_GetLength() != Original.f_GetLength() + 1 || !(Second == "\xC3\xA9") || WideCopy.f_GetLength() != Wide.f_GetLength() + 1)
					++nFailures;
			}
		});
	}
	// Readers on several threads may measure one shared block at once.
	CStr Unmeasured;
	Unmeasured.f_Reserve(64);
	// 31 characters and the terminator.
	std::memcpy(Unmeasured.f_GetWritable(), "measured by whoever reads first", 32);
	Unmeasured.f_CommitLength(-2);
	for (int iThread = 0; iThread < 4; ++iThread)
	{
		// The init-capture gives each thread its own handle to the one unmeasured block, so the
		// first calls of f_GetLength can meet on the same length word.
		Threads.emplace_back([&, Copy = Unmeasured] {
			if (Copy.f_GetLength() != 31)
				++nFailures;
		});
	}
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(nFailures.load(), 0);
	EXPECT_TRUE(Original == "the text every thread starts from");
	// The copies made by the threads are gone after the joins. A lost or doubled count update
	// would leave a value other than 1.
	EXPECT_EQ(fg_RefCount(Original.f_GetBlock()), 1);
	EXPECT_EQ(fg_RefCount(Wide.f_GetBlock()), 1);
}
