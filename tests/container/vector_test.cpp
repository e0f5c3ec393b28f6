/*
 * Checks the vector's block sizes, its bounds and overflow refusals, and the lives of its
 * elements. A recording allocator logs each request and counts blocks still held, so a test can
 * tell a kept block from a new one, while CTracked does the same for elements and can make a copy
 * fail. Both keep their state in static members, so the fixtures reset it before each test and
 * check for leftovers after it. The last test runs random operations against std::vector and asks
 * the sizing policy what each append should do.
 */
#include "vyr/container/vector.h"
#include "vyr/exception/exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace NVyr;
using NContainer::TCVector;

namespace
{
	// Records every block the vectors ask for, so growth decisions are visible.
	struct CRecordingAllocator
	{
		static inline std::vector<size_t> ms_Requests;
		static inline int ms_Live = 0;
		static inline bool ms_bRefuse = false; // stands in for a heap that is out of memory

		static void *fs_Alloc(size_t &_Size)
		{
			// Logged before the refusal below, so a refused request still counts as one that
			// reached the allocator.
			ms_Requests.push_back(_Size);
			if (ms_bRefuse)
				DVyrThrow(NException::CExceptionMemory, "Out of memory");
			void *pBlock = NMem::CAllocator_Heap::fs_Alloc(_Size);
			// Counted only once the heap has delivered, so a throw leaves the balance untouched.
			++ms_Live;
			return pBlock;
		}
		static void fs_Free(void *_pBlock) noexcept
		{
			// A null pointer was never counted as a block, so it must not lower the count.
			if (_pBlock)
				--ms_Live;
			NMem::CAllocator_Heap::fs_Free(_pBlock);
		}
	};

	template <typename t_CElement>
	using TCRecVector = TCVector<t_CElement, CRecordingAllocator>;

	class VectorTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			CRecordingAllocator::ms_Requests.clear();
			CRecordingAllocator::ms_Live = 0;
			CRecordingAllocator::ms_bRefuse = false;
		}
		// Runs after the test body's vectors are destroyed, so each counted block must be back by
		// now.
		void TearDown() override { EXPECT_EQ(CRecordingAllocator::ms_Live, 0) << "a block was leaked or freed twice"; }
	};

	enum class EStep
	{
		mc_Len,
		mc_Exact,
		mc_Grow,
		mc_Append,
	};

	// One row of the sizing table: a starting vector, one step, and the state expected after it.
	// Capacities count elements, not bytes.
	struct CSizingCase
	{
		char const *m_pName;
		size_t m_StartLen; // built with exact sizing when m_bStartExact, else grow-double
		bool m_bStartExact;
		EStep m_Step;
		size_t m_Arg;
		size_t m_ExpectCapacity;
		size_t m_ExpectLen;
		bool m_bExpectNewBlock;
	};
}

TEST_F(VectorTest, SizingRules)
{
	// Without exact sizing the capacity is a power of two, at least 16. A block is kept when it is
	// somewhat too large: length 3 wants 16, so a capacity of 32 stays, but 64 (from a start of
	// 40) is replaced by 16. Exact sizing keeps a larger block only in the row where the length
	// does not change.
	CSizingCase const Cases[] = {
		{"null vector, length 0", 0, false, EStep::mc_Len, 0, 0, 0, false},
		{"1 gives 16", 0, false, EStep::mc_Len, 1, 16, 1, true},
		{"16 gives 16", 0, false, EStep::mc_Len, 16, 16, 16, true},
		{"17 gives 32", 0, false, EStep::mc_Len, 17, 32, 17, true},
		{"33 gives 64", 0, false, EStep::mc_Len, 33, 64, 33, true},
		{"growth within the window keeps the block", 17, false, EStep::mc_Len, 32, 32, 32, false},
		{"3 on capacity 32 keeps the block", 20, false, EStep::mc_Len, 3, 32, 3, false},
		{"3 on capacity 64 shrinks to 16", 40, false, EStep::mc_Len, 3, 16, 3, true},
		{"0 frees the block", 20, false, EStep::mc_Len, 0, 0, 0, false},
		{"exact size", 0, false, EStep::mc_Exact, 20, 20, 20, true},
		{"exact, same length keeps a larger block", 20, false, EStep::mc_Exact, 20, 32, 20, false},
		{"exact shrink to fit", 20, false, EStep::mc_Exact, 5, 5, 5, true},
		{"exact grow", 5, true, EStep::mc_Exact, 6, 6, 6, true},
		{"grow-double after exact leaves the window", 20, true, EStep::mc_Len, 21, 32, 21, true},
		{"f_Grow on an empty vector", 0, false, EStep::mc_Grow, 100, 128, 128, true},
		{"f_Grow within capacity keeps the block", 20, false, EStep::mc_Grow, 10, 32, 32, false},
		{"f_Grow never shrinks", 200, false, EStep::mc_Grow, 3, 256, 256, false},
		{"append into the window", 16, false, EStep::mc_Append, 1, 32, 17, true},
		{"append past an exact block", 20, true, EStep::mc_Append, 1, 32, 21, true},
		{"append within the block", 3, false, EStep::mc_Append, 0, 16, 4, false},
		{"append to the null vector", 0, false, EStep::mc_Append, 0, 16, 1, true},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		TCRecVector<uint8_t> Vector;
		if (Case.m_StartLen)
			Vector.f_SetLen(Case.m_StartLen, Case.m_bStartExact);
		for (size_t i = 0; i < Vector.f_GetLen(); ++i)
			Vector[i] = uint8_t(i);
		// The elements that must survive the step: the starting length, whatever the step does to
		// the vector afterwards.
		size_t KeptLen = Vector.f_GetLen();
		auto const *pBefore = Vector.f_GetArray();
		size_t RequestsBefore = CRecordingAllocator::ms_Requests.size();
		switch (Case.m_Step)
		{
		case EStep::mc_Len:
			Vector.f_SetLen(Case.m_Arg);
			break;
		case EStep::mc_Exact:
			Vector.f_SetLen(Case.m_Arg, true);
			break;
		case EStep::mc_Grow:
			// f_Grow extends the length to the whole capacity and returns it, so one expected
			// number serves for both.
			EXPECT_EQ(Vector.f_Grow(Case.m_Arg), Case.m_ExpectCapacity);
			break;
		case EStep::mc_Append:
			Vector.f_InsertLast(uint8_t(0xAB));
			KeptLen = Vector.f_GetLen() - 1;
			break;
		}
		EXPECT_EQ(Vector.f_GetCapacity(), Case.m_ExpectCapacity);
		EXPECT_EQ(Vector.f_GetLen(), Case.m_ExpectLen);
		// Counts requests instead of comparing pointers, since a heap may hand out a just freed
		// address again.
		bool bNewBlock = CRecordingAllocator::ms_Requests.size() != RequestsBefore;
		EXPECT_EQ(bNewBlock, Case.m_bExpectNewBlock);
		if (!bNewBlock && Case.m_ExpectLen)
		{
			EXPECT_EQ(Vector.f_GetArray(), pBefore);
		}
		if (!Case.m_ExpectLen)
		{
			EXPECT_EQ(Vector.f_GetArray(), nullptr);
		}
		// After a shrink only the shorter length can be compared: 40 down to 3 checks three
		// elements, all moved to the new block.
		size_t Kept = std::min(KeptLen, Vector.f_GetLen());
		for (size_t i = 0; i < Kept; ++i)
			ASSERT_EQ(Vector[i], uint8_t(i)) << "content lost at " << i;
	}
}

TEST_F(VectorTest, AppendsToAWideVectorAllocateThePoliciesBlocks)
{
	TCRecVector<char16_t> Vector;
	for (char16_t c = 0; c < 17; ++c)
		Vector.f_InsertLast(char16_t(u'a' + c));
	// 16 units: 32 + 16 header -> 64 bytes; 32 units: (64 + 47) rounded down to 32 -> 96 bytes.
	EXPECT_EQ(CRecordingAllocator::ms_Requests, (std::vector<size_t>{64, 96}));
	// Seventeen appends need two blocks, at the 1st and the 17th; the appends between them ask for
	// nothing.
	EXPECT_EQ(Vector.f_GetCapacity(), 32u);
	EXPECT_EQ(Vector.f_GetLast(), u'q');

	char16_t const Units[] = u"xyz";
	// The count of 3 leaves out the literal's terminator. The result points to the first unit
	// added, index 17, and 20 units still fit the capacity of 32.
	char16_t *pInserted = Vector.f_InsertLast(Units, 3);
	EXPECT_EQ(pInserted, Vector.f_GetArray() + 17);
	EXPECT_EQ(Vector.f_GetLen(), 20u);
	EXPECT_EQ(Vector[19], u'z');
}

TEST_F(VectorTest, BadIndexRaisesTheBoundCheck)
{
	TCRecVector<int> Empty;
	TCRecVector<int> Three;
	Three.f_SetLen(3);
	// Any other exception type escapes the lambda and fails the test. The expected file, line and
	// function are the same for all accessors, so they name the shared check and not the caller.
	auto fExpectBoundCheck = [](auto &&_fAccess) {
		try
		{
			_fAccess();
			ADD_FAILURE() << "no exception";
		}
		catch (NContainer::CExceptionListBoundCheck const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionListBoundCheck");
			EXPECT_STREQ(Exception.f_GetMessageText(), "Tried to access element outside list");
			EXPECT_STREQ(Exception.f_GetFile(), "vyr_list_vector");
			EXPECT_EQ(Exception.f_GetLine(), 58u);
			EXPECT_STREQ(Exception.f_GetFunction(), "NVyr::NContainer::CVectorBoundsCheck::fs_CheckBounds");
		}
	};
	// Index 3 equals the length, though a non-exact block for 3 elements has room for 16: the
	// limit is the length, not the capacity.
	fExpectBoundCheck([&] { (void)Three[3]; });
	// Catches a check written as index + 1 <= length, where SIZE_MAX + 1 wraps to 0 and would
	// pass.
	fExpectBoundCheck([&] { (void)Three[SIZE_MAX]; });
	fExpectBoundCheck([&] { (void)Empty[0]; });
	fExpectBoundCheck([&] { (void)Empty.f_GetLast(); });
	// as_const selects the const overload, which needs the check as well.
	fExpectBoundCheck([&] { (void)std::as_const(Empty).f_GetLast(); });
	fExpectBoundCheck([&] { (void)Empty.f_TakeFirst(); });
	EXPECT_NO_THROW((void)Three[2]);
}

namespace
{
	// An array of unsigned char adds no padding, so sizeof is exactly t_Size.
	template <size_t t_Size>
	struct CBlob
	{
		unsigned char m_Bytes[t_Size];
	};

	// ms_bRefuse is off here, so the exception has to come from the vector's own size check; the
	// unchanged request count shows that it came before the allocator was called.
	template <typename t_CElement>
	void fg_ExpectRefused(size_t _Length, bool _bExact)
	{
		TCRecVector<t_CElement> Vector;
		size_t Requests = CRecordingAllocator::ms_Requests.size();
		EXPECT_THROW(Vector.f_SetLen(_Length, _bExact), NException::CExceptionMemory) << sizeof(t_CElement) << "-byte elements, " << _Length;
		EXPECT_EQ(CRecordingAllocator::ms_Requests.size(), Requests) << "the allocator was asked for a wrapped block";
		EXPECT_EQ(Vector.f_GetArray(), nullptr);
	}
}

// At these capacities (element size x capacity + 47) wraps around and the block would be a few bytes.
TEST_F(VectorTest, CapacitiesWhoseBlockWrapsAreRefused)
{
	// With a 64-bit size_t, 2^64 - 33 bytes + 47 wraps to 14. The rows below wrap in the same way,
	// to 13, 11, 7 and 15 bytes.
	fg_ExpectRefused<CBlob<1>>(SIZE_MAX - 32, true);
	fg_ExpectRefused<CBlob<2>>((size_t(1) << 63) - 17, true);
	fg_ExpectRefused<CBlob<4>>((size_t(1) << 62) - 9, true);
	fg_ExpectRefused<CBlob<8>>((size_t(1) << 61) - 5, true);
	fg_ExpectRefused<CBlob<16>>((size_t(1) << 60) - 2, true);
	fg_ExpectRefused<CBlob<1>>((size_t(1) << 63) + 1, false); // no power of two holds it
	// The capacity 2^61 is already a power of two, but times 8 bytes it is 2^64, which wraps to 0
	// before the 47 is added.
	fg_ExpectRefused<CBlob<8>>(size_t(1) << 61, false);

	TCRecVector<CBlob<8>> Vector;
	Vector.f_SetLen(2);
	// Here the length itself wraps: 2 + (SIZE_MAX - 1) is 0, which would look like a request that
	// fits. The throw must come before any element is read or added.
	EXPECT_THROW(Vector.f_InsertLast(Vector.f_GetArray(), SIZE_MAX - 1), NException::CExceptionMemory);
	EXPECT_EQ(Vector.f_GetLen(), 2u);

	EXPECT_THROW(Vector.f_Grow(SIZE_MAX), NException::CExceptionMemory);
	EXPECT_EQ(Vector.f_GetLen(), 2u);
}

TEST_F(VectorTest, AllocatorFailureLeavesTheVectorUnchanged)
{
	TCRecVector<std::string> Vector;
	Vector.f_InsertLast(std::string("kept"));
	auto *pBlock = Vector.f_GetArray();
	// From here each request throws, so whatever still succeeds did without a new block.
	CRecordingAllocator::ms_bRefuse = true;
	EXPECT_THROW(Vector.f_SetLen(1000, true), NException::CExceptionMemory);
	EXPECT_THROW(Vector.f_SetLen(1000), NException::CExceptionMemory);
	for (int i = 0; i < 15; ++i)
		Vector.f_InsertLast(std::string(30, 'x')); // fills the present block without the heap
	// Sixteen elements fill the block, so the 17th needs a new one. The failure must leave the
	// length at 16 and the old block in place.
	EXPECT_THROW(Vector.f_InsertLast(std::string("17th")), NException::CExceptionMemory);
	TCRecVector<std::string> Other;
	EXPECT_THROW(Other = Vector, NException::CExceptionMemory);
	CRecordingAllocator::ms_bRefuse = false;
	EXPECT_EQ(Vector.f_GetArray(), pBlock);
	ASSERT_EQ(Vector.f_GetLen(), 16u);
	EXPECT_EQ(Vector[0], "kept");
	EXPECT_EQ(Vector[15], std::string(30, 'x'));
	EXPECT_EQ(Other.f_GetArray(), nullptr);
}

namespace
{
	// Counts lives; optionally throws on the N-th copy; checks the owning vector's length when destroyed.
	struct CTracked
	{
		// Raised by every constructor that finishes and lowered by the destructor; assignment
		// leaves it alone.
		static inline int ms_Live = 0;
		// Negative means never throw. A value N lets N copies through and makes the next one
		// throw; it then stays at 0, so later copies throw too until it is set again.
		static inline int ms_CopiesUntilThrow = -1;
		// The vector whose length the destructor checks, or null for no check. It must be cleared
		// once that vector is gone.
		static inline TCVector<CTracked> const *ms_pOwner = nullptr;
		static inline std::vector<int> ms_Destroyed;

		// The default of -1 marks elements that the vector constructed itself when its length
		// grew.
		int m_Value = -1;

		CTracked() { ++ms_Live; }
		explicit CTracked(int _Value)
			: m_Value(_Value)
		{
			++ms_Live;
		}
		// Declaring this suppresses the implicit move constructor, so moves also come here and use
		// up the throw counter.
		CTracked(CTracked const &_Other)
			: m_Value(_Other.m_Value)
		{
			// Throws before the count goes up: no destructor runs for an object whose constructor
			// threw, so the balance holds.
			if (ms_CopiesUntilThrow == 0)
				throw std::runtime_error("copy");
			if (ms_CopiesUntilThrow > 0)
				--ms_CopiesUntilThrow;
			++ms_Live;
		}
		CTracked &operator=(CTracked const &) = default;
		~CTracked()
		{
			--ms_Live;
			// An element inside the watched block must already lie outside the length when it
			// dies: destroying index 3 of 4 expects a length of 3. The last one, index 0, is
			// skipped, as the length is 0 by then.
			if (ms_pOwner && ms_pOwner->f_GetLen() > 0 && this >= ms_pOwner->f_GetArray() && this < ms_pOwner->f_GetArray() + ms_pOwner->f_GetCapacity())
			{
				EXPECT_EQ(size_t(this - ms_pOwner->f_GetArray()), ms_pOwner->f_GetLen()) << "length covers a dead element";
			}
			ms_Destroyed.push_back(m_Value);
		}
	};

	class VectorElementTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			CTracked::ms_Live = 0;
			CTracked::ms_CopiesUntilThrow = -1;
			CTracked::ms_pOwner = nullptr;
			CTracked::ms_Destroyed.clear();
		}
		void TearDown() override { EXPECT_EQ(CTracked::ms_Live, 0); }
	};
}

TEST_F(VectorElementTest, ShrinkDestroysGrowConstructs)
{
	TCVector<CTracked> Vector;
	for (int i = 0; i < 5; ++i)
		Vector.f_InsertLast(CTracked(i));
	// Drops the entries left by the temporaries passed to f_InsertLast, so that only the vector's
	// own destructions are logged.
	CTracked::ms_Destroyed.clear();
	Vector.f_SetLen(2);
	// Lengths 5 and 2 both want a capacity of 16, so the block stays and nothing but the cut
	// elements is destroyed.
	EXPECT_EQ(CTracked::ms_Destroyed, (std::vector<int>{4, 3, 2}));
	EXPECT_EQ(CTracked::ms_Live, 2);
	Vector.f_SetLen(4);
	EXPECT_EQ(CTracked::ms_Live, 4);
	EXPECT_EQ(Vector[1].m_Value, 1);
	EXPECT_EQ(Vector[3].m_Value, -1);
	Vector.f_SetLen(40, true); // moves every element into the exact block
	EXPECT_EQ(CTracked::ms_Live, 40);
	EXPECT_EQ(Vector[1].m_Value, 1);
}

TEST_F(VectorElementTest, DestructionRunsBackwardWithTheLengthLowered)
{
	{
		TCVector<CTracked> Vector;
		for (int i = 0; i < 4; ++i)
			Vector.f_InsertLast(CTracked(i));
		CTracked::ms_Destroyed.clear();
		// Set only after the inserts, so that the check covers the destructor of Vector at the end
		// of this scope.
		CTracked::ms_pOwner = &Vector;
	}
	CTracked::ms_pOwner = nullptr;
	EXPECT_EQ(CTracked::ms_Destroyed, (std::vector<int>{3, 2, 1, 0}));
}

TEST_F(VectorElementTest, CopiesAreDeepAndAFailedCopyLeaksNothing)
{
	TCVector<CTracked> Source;
	for (int i = 0; i < 20; ++i)
		Source.f_InsertLast(CTracked(i));
	TCVector<CTracked> Copy(Source);
	EXPECT_EQ(Copy.f_GetLen(), 20u);
	EXPECT_EQ(Copy.f_GetCapacity(), 32u);
	EXPECT_NE(Copy.f_GetArray(), Source.f_GetArray());
	EXPECT_EQ(Copy[19].m_Value, 19);

	TCVector<CTracked> Assigned;
	Assigned.f_InsertLast(CTracked(99));
	Assigned = Source;
	EXPECT_EQ(Assigned.f_GetLen(), 20u);
	EXPECT_EQ(Assigned[0].m_Value, 0);
	// A second name for the same vector: an assignment that cleared its target first would lose
	// all 20 elements.
	auto &Self = Assigned;
	Assigned = Self;
	EXPECT_EQ(Assigned.f_GetLen(), 20u);

	CTracked::ms_CopiesUntilThrow = 7;
	EXPECT_THROW(TCVector<CTracked> Failed(Source), std::runtime_error);
	// The constructor above left the counter at 0, so it is armed again for seven good copies.
	CTracked::ms_CopiesUntilThrow = 7;
	EXPECT_THROW(Assigned = Source, std::runtime_error);
	CTracked::ms_CopiesUntilThrow = -1;
	// Assignment does not roll back: the old 20 elements are gone and the seven copied before the
	// throw remain.
	EXPECT_EQ(Assigned.f_GetLen(), 7u) << "the copied prefix stays consistent";
	// Source and Copy hold 20 each and Assigned 7; the failed constructor must have destroyed its
	// own seven.
	EXPECT_EQ(CTracked::ms_Live, 20 + 20 + 7);

	TCVector<CTracked> Moved(std::move(Copy));
	EXPECT_EQ(Copy.f_GetArray(), nullptr);
	EXPECT_EQ(Moved.f_GetLen(), 20u);
}

// An argument that points into the vector itself must survive the reallocation it causes.
TEST_F(VectorTest, AppendingFromItselfAcrossAReallocation)
{
	TCRecVector<std::string> Strings;
	for (int i = 0; i < 16; ++i)
		Strings.f_InsertLast(std::string(40, char('a' + i)));
	// The argument refers to the old block, so it has to be copied before that block is freed.
	Strings.f_InsertLast(Strings[0]); // 17th element: new block
	EXPECT_EQ(Strings[16], std::string(40, 'a'));
	// The 18th element fits the capacity of 32, so this moves within one block.
	Strings.f_InsertLast(std::move(Strings[1]));
	EXPECT_EQ(Strings[17], std::string(40, 'b'));

	TCRecVector<int> Ints;
	for (int i = 0; i < 16; ++i)
		Ints.f_InsertLast(i);
	// 16 + 16 elements need a capacity of 32, so the source range lies in the block being
	// replaced.
	Ints.f_InsertLast(Ints.f_GetArray(), Ints.f_GetLen());
	ASSERT_EQ(Ints.f_GetLen(), 32u);
	for (int i = 0; i < 32; ++i)
		EXPECT_EQ(Ints[i], i % 16);

	TCRecVector<std::string> More(Strings);
	// Doubles 18 strings to 36, past the capacity of 32. Index 18 is then the copy of index 0.
	More.f_InsertLast(More.f_GetArray(), More.f_GetLen());
	EXPECT_EQ(More.f_GetLen(), 36u);
	EXPECT_EQ(More[18], std::string(40, 'a'));
}

TEST_F(VectorTest, FrontInsertionAndTakingTheFirst)
{
	TCRecVector<std::string> Vector;
	Vector.f_InsertLast(std::string("b"));
	Vector.f_InsertLast(std::string("c"));
	Vector.f_InsertFirst(std::string("a"));
	ASSERT_EQ(Vector.f_GetLen(), 3u);
	EXPECT_EQ(Vector[0] + Vector[1] + Vector[2], "abc");
	EXPECT_EQ(Vector.f_TakeFirst(), "a");
	EXPECT_EQ(Vector.f_TakeFirst(), "b");
	EXPECT_EQ(Vector.f_TakeFirst(), "c");
	EXPECT_EQ(Vector.f_GetLen(), 0u);

	TCRecVector<int> Ints;
	// The 17th insertion replaces the block while every element shifts by one, and the order must
	// still come out as 19 down to 0.
	for (int i = 0; i < 20; ++i)
		Ints.f_InsertFirst(i);
	EXPECT_EQ(Ints[0], 19);
	EXPECT_EQ(Ints[19], 0);
	EXPECT_EQ(Ints.f_TakeFirst(), 19);
	EXPECT_EQ(Ints[0], 18);

	std::string Joined;
	for (auto const &String : Vector)
		Joined += String;
	EXPECT_TRUE(Joined.empty());
}

// The append fast path must agree with the full keep-window rule in every state the operations can reach.
TEST_F(VectorTest, AppendsFollowTheKeepWindowAfterAnyHistory)
{
	using CPolicy = NContainer::TCVectorStaticData_GrowDouble<16, 1>;
	std::mt19937 Random(5);
	TCRecVector<uint32_t> Vector;
	std::vector<uint32_t> Model;
	for (int Step = 0; Step < 20000; ++Step)
	{
		size_t Length = Vector.f_GetLen();
		// Values 4 and 5 both reach the default, so about a third of the steps are appends.
		switch (Random() % 6)
		{
		case 0:
		{
			size_t NewLength = Random() % 200;
			bool bExact = Random() % 2;
			// Exact lengths leave capacities that are no power of two, states that appends alone
			// would not reach.
			Vector.f_SetLen(NewLength, bExact);
			Model.resize(NewLength);
			// Gives the added elements a known value instead of relying on what f_SetLen leaves in
			// them.
			for (size_t i = Length; i < NewLength; ++i)
				Vector[i] = Model[i] = 0;
			break;
		}
		case 1:
			// f_TakeFirst on an empty vector raises the bound check.
			if (Length)
			{
				EXPECT_EQ(Vector.f_TakeFirst(), Model.front());
				Model.erase(Model.begin());
			}
			break;
		case 2:
			Vector.f_InsertFirst(uint32_t(Step));
			Model.insert(Model.begin(), uint32_t(Step));
			break;
		case 3:
		{
			// The result is the new length, so the loop fills just the added elements and the
			// model follows.
			size_t Grown = Vector.f_Grow(Random() % 300);
			for (size_t i = Length; i < Grown; ++i)
				Vector[i] = 7;
			Model.resize(Grown, 7);
			break;
		}
		default:
		{
			size_t Capacity = Vector.f_GetCapacity();
			size_t Want = CPolicy::fs_Capacity(Length + 1);
			// Worked out before the append changes the state. Capacity 0 means there is no block
			// to keep; a full exact block of 20 wants 32 and must be replaced.
			bool bKeep = Capacity && CPolicy::fs_KeepBlock(Capacity, Want);
			Vector.f_InsertLast(uint32_t(Step));
			Model.push_back(uint32_t(Step));
			// When the policy refuses the block, the capacity must become Want, even where that is
			// smaller.
			ASSERT_EQ(Vector.f_GetCapacity(), bKeep ? Capacity : Want) << "step " << Step << ", length " << Length << ", capacity " << Capacity;
			break;
		}
		}
		ASSERT_EQ(Vector.f_GetLen(), Model.size());
	}
	// Apart from what f_TakeFirst returned on the way, contents are compared only here, after all
	// steps.
	for (size_t i = 0; i < Model.size(); ++i)
		ASSERT_EQ(Vector[i], Model[i]);
}
