/*
 * Checks that an owning pointer destroys its object exactly once and returns the block to the heap
 * type it was made with. Two counting heaps record blocks handed out and freed, while the
 * destructors count destroyed objects. The fixture resets the counts before each test and
 * afterwards requires that neither heap has a block outstanding.
 */
#include "vyr/ptr/unique_pointer.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

using namespace NVyr;
using NPtr::TCUniquePointer;

namespace
{
	// Two stand-in heaps that remember which blocks they handed out.
	template <int t_Heap>
	struct CHeapStandIn
	{
		static inline std::set<void *> ms_Blocks;
		static inline std::vector<void *> ms_Freed;

		static void *fs_Alloc(size_t &_Size)
		{
			void *pBlock = NMem::CAllocator_Heap::fs_Alloc(_Size);
			ms_Blocks.insert(pBlock);
			return pBlock;
		}
		static void fs_Free(void *_pBlock) noexcept
		{
			ms_Freed.push_back(_pBlock);
			// The erase gives 0 for a block of the other heap, a second free, or a base pointer
			// that is not the block's start.
			EXPECT_EQ(ms_Blocks.erase(_pBlock), 1u) << "block freed to a heap that did not allocate it";
			NMem::CAllocator_Heap::fs_Free(_pBlock);
		}
	};
	using CHeapA = CHeapStandIn<0>;
	using CHeapB = CHeapStandIn<1>;

	struct CBase
	{
		static inline int ms_Destroyed = 0;
		virtual ~CBase() { ++ms_Destroyed; }
		long m_Base = 1;
	};
	struct COther
	{
		// Being polymorphic lets this base take the front of CDerived, ahead of CBase.
		virtual ~COther() = default;
		long m_Other = 2;
	};
	// COther comes first, so a CBase pointer does not point at the block's start.
	struct CDerived : COther, CBase
	{
		static inline int ms_Destroyed = 0;
		explicit CDerived(bool _bThrow = false)
		{
			if (_bThrow)
				throw std::runtime_error("constructor");
		}
		~CDerived() override { ++ms_Destroyed; }
	};

	class UniquePointerTest : public ::testing::Test
	{
	protected:
		// The counters are static and would carry over between tests.
		void SetUp() override
		{
			CBase::ms_Destroyed = CDerived::ms_Destroyed = 0;
			CHeapA::ms_Freed.clear();
			CHeapB::ms_Freed.clear();
		}
		void TearDown() override
		{
			// The test body's local pointers are gone by now, so a block still listed has leaked.
			EXPECT_TRUE(CHeapA::ms_Blocks.empty());
			EXPECT_TRUE(CHeapB::ms_Blocks.empty());
		}
	};
}

static_assert(sizeof(TCUniquePointer<CBase>) == 8);

TEST_F(UniquePointerTest, ClearDestroysOnceAndFreesToItsOwnHeap)
{
	TCUniquePointer<CBase, CHeapA> OnA = NPtr::fg_MakeUnique<CDerived, CHeapA>();
	TCUniquePointer<CBase, CHeapB> OnB = NPtr::fg_MakeUnique<CDerived, CHeapB>();
	// This cast yields the start of the complete object and needs it alive, so it comes before the
	// clear.
	void *pBlockA = dynamic_cast<void *>(OnA.f_Get());
	ASSERT_NE(static_cast<void *>(OnA.f_Get()), pBlockA) << "the fixture needs a base at an offset";

	OnA.f_Clear();
	EXPECT_TRUE(OnA.f_IsEmpty());
	EXPECT_EQ(CDerived::ms_Destroyed, 1);
	EXPECT_EQ(CBase::ms_Destroyed, 1);
	EXPECT_EQ(CHeapA::ms_Freed, std::vector<void *>{pBlockA});
	EXPECT_TRUE(CHeapB::ms_Freed.empty());

	OnA.f_Clear(); // nothing left: no second destroy or free
	EXPECT_EQ(CDerived::ms_Destroyed, 1);
	EXPECT_EQ(CHeapA::ms_Freed.size(), 1u);

	{
		TCUniquePointer<CBase, CHeapB> Scoped(std::move(OnB));
		EXPECT_TRUE(OnB.f_IsEmpty());
	}
	EXPECT_EQ(CDerived::ms_Destroyed, 2);
	EXPECT_EQ(CHeapB::ms_Freed.size(), 1u);
	EXPECT_EQ(CHeapA::ms_Freed.size(), 1u);
}

TEST_F(UniquePointerTest, MoveAssignmentReleasesTheOldObject)
{
	auto First = NPtr::fg_MakeUnique<CDerived, CHeapA>();
	auto Second = NPtr::fg_MakeUnique<CDerived, CHeapA>();
	CDerived *pSecond = Second.f_Get();
	First = std::move(Second);
	EXPECT_EQ(CDerived::ms_Destroyed, 1);
	EXPECT_EQ(First.f_Get(), pSecond);
	EXPECT_TRUE(Second.f_IsEmpty());
	// A self-move must keep the object: the count stays at 1, from the release above.
	auto &Self = First;
	First = std::move(Self);
	EXPECT_EQ(First.f_Get(), pSecond);
	EXPECT_EQ(CDerived::ms_Destroyed, 1);
}

TEST_F(UniquePointerTest, FailedConstructionReturnsTheMemory)
{
	// The outer parentheses keep the template's comma from splitting the macro argument. ~CDerived
	// does not run for an unfinished object, hence 0 destroyed but one block freed.
	EXPECT_THROW(((void)NPtr::fg_MakeUnique<CDerived, CHeapA>(true)), std::runtime_error);
	EXPECT_EQ(CHeapA::ms_Freed.size(), 1u);
	EXPECT_EQ(CDerived::ms_Destroyed, 0);
}
