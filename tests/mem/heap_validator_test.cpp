// The validator notices each kind of damage it is there for.

#include "tests/common/heap_test_support.h"

#include <cstring>
#include <functional>
#include <new>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	using CSmallFormat = TCBlockFormat<uint16_t>;

	struct CDamage
	{
		char const *m_pName;
		char const *m_pExpected; // part of the validator's text
		std::function<void(CHeap_Default &, CFakeVirtualMemory &, uint8_t *const (&)[3])> m_fDamage;
	};

	TEST(HeapValidator, ReportsDamage)
	{
		// A 16-bit word with the size and the free bit sits two bytes before each block's address;
		// the cases reach it as Blocks[i] - 2.
		CDamage const Damages[] = {
			{"free bit on an in-use block", "on no list",
				[](auto &, auto &, auto const &Blocks) { CSmallFormat::fs_SetWord(uint64_t(Blocks[1]) - 2, uint16_t(CSmallFormat::fs_Word(uint64_t(Blocks[1]) - 2) | CSmallFormat::mc_FreeBit)); }},
			{"wrong size class", "boundary tag",
				[](auto &, auto &, auto const &Blocks) { CSmallFormat::fs_WriteUsed(uint64_t(Blocks[0]) - 2, 128); }},
			{"wrong lookaside list", "lookaside block",
				[](auto &Heap, auto &, auto const &Blocks) {
					// Blocks[1] is still in use. The flag is set as well so that list and flag
					// agree and the block itself is what gets reported.
					Heap.f_ThreadArena().m_Small.m_Lookaside[0] = uint64_t(Blocks[1]) - 2;
					Heap.f_ThreadArena().m_Small.m_LookasideFlag = 1;
				}},
			{"lookaside flag clear", "flag is clear",
				[](auto &Heap, auto &, auto const &Blocks) {
					// The freed 30-byte block lands on a lookaside list, so clearing the flag
					// makes list and flag disagree.
					Heap.f_Free(Blocks[2]);
					Heap.f_ThreadArena().m_Small.m_LookasideFlag = 0;
				}},
			{"page of an in-use block decommitted", "not committed",
				[](auto &, auto &VirtualMemory, auto const &Blocks) {
					// Rounding down gives the page that holds byte 1000 of the 1998-byte block, so
					// wherever the block starts, the page lost is one it occupies.
					VirtualMemory.f_Decommit(fg_RoundDown(uint64_t(Blocks[0]) + 1000, 4096), 4096);
				}},
			{"slot bit without a record", "lacks a record but its bit is set",
				[](auto &Heap, auto &, auto const &) { Heap.f_ThreadArena().m_Small.m_ClassBits[1] |= 1; }},
			{"free block lost from the index", "free blocks in regions",
				[](auto &Heap, auto &, auto const &) {
					// The record leaves the size tree while its block stays free in the region, so
					// the two counts differ.
					CHeapFreeRecord *pRecord = NHeapDetail::fg_RecordOfNode(Heap.f_ThreadArena().m_Small.m_SizeTree.f_FindBySize(2048));
					Heap.f_ThreadArena().m_Small.m_SizeTree.f_RemoveBySize(pRecord->m_Node);
				}},
		};
		for (auto const &Damage : Damages)
		{
			CFakeVirtualMemory VirtualMemory;
			// A damaged heap cannot be torn down: it lives in storage that is dropped with the arena.
			alignas(CHeap_Default) unsigned char Storage[sizeof(CHeap_Default)];
			CHeap_Default &Heap = *new (Storage) CHeap_Default(VirtualMemory);
			uint64_t Sizes[3] = {1998, 1000, 30};
			uint8_t *Blocks[3];
			for (int i = 0; i < 3; ++i)
			{
				uint64_t Size = Sizes[i];
				Blocks[i] = static_cast<uint8_t *>(Heap.f_Alloc(Size));
			}
			// The heap must pass before the damage, so that a later report can be put down to the
			// damage.
			ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << Damage.m_pName;
			Damage.m_fDamage(Heap, VirtualMemory, Blocks);
			CHeapValidation Result = fg_ValidateHeapCore(Heap.f_ThreadArena().m_Small, &CFakeVirtualMemory::fs_IsCommitted, &VirtualMemory);
			EXPECT_FALSE(Result.f_IsValid()) << Damage.m_pName;
			// Matching the text catches a case that is reported for another reason than the damage
			// it planted.
			EXPECT_NE(std::strstr(Result.m_Text, Damage.m_pExpected), nullptr) << Damage.m_pName << ": " << Result.m_Text;
		}
	}
}
