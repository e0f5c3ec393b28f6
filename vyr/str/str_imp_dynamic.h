#pragma once
// The block operations behind TCStr: allocation sizes, reserving room (copy before write), the commit step,
// and the writers that put text into a block while reconciling encoding tags.
//
// Writers follow the position protocol: the caller holds a position (0 to replace, the length to append);
// each writer reserves position + units + 1, writes at the position, stores a terminator, advances the
// position and sets the tag, but leaves the length word alone. The caller ends with f_CommitLength(position).
// The handle is the block pointer itself, passed by reference; a null pointer is the empty text with tag 1.

#include "vyr/exception/exception.h"
#include "vyr/mem/heap_front.h"
#include "vyr/str/code_point_reader.h"
#include "vyr/str/str_block.h"
#include "vyr/str/str_encoding.h"
#include "vyr/str/str_traits.h"
#include "vyr/str/utf16.h"
#include "vyr/str/utf8.h"
#include "vyr/str/utf_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace NVyr::NSys::NStr
{
	// Decodes _nBytes bytes (up to a zero byte among them) of text in the system code page into a 16-bit
	// string of the heap t_CWStr names, tagged 2. Defined in vyr/str/system_decode_ansi_str.h.
	template <typename t_CWStr>
	t_CWStr fg_SystemDecodeAnsiStr(char const *_pText, mint _nBytes);
}

namespace NVyr::NStr
{
	template <typename t_CTraits>
	class TCStrImp_Dynamic
	{
	public:
		using CUnit = typename t_CTraits::CUnit;
		using CParams = typename t_CTraits::CParams;
		using CAllocator = typename CParams::CAllocator;
		using CBlock = CStrBlock;
		static constexpr uint64_t mc_UnitSize = sizeof(CUnit);
		static_assert(mc_UnitSize == 1 || mc_UnitSize == 2 || mc_UnitSize == 4);
		// Largest count of units (terminator included) a block may hold: the length must stay below the
		// not-measured marker of the 62-bit length field.
		static constexpr uint64_t mc_MaxUnits = mc_UnitSize == 4 ? 0x3FFFFFFFFFFFFFF9ull : CStrBlock::mc_LengthMask;
		// The least room of a string's first block when it is built from pieces: 64 bytes of units and the terminator,
		// a block the commit step never trims (below).
		static constexpr uint64_t mc_FirstRoom = 64 / mc_UnitSize + 1;
		// Capacities the commit step never trims: the smallest size it compares with (for length 0) holds them.
		static constexpr uint64_t mc_NeverTrimmed = [] {
			uint64_t Smallest = NMem::fg_TrimmedBlockSize<CAllocator>(std::bit_ceil(uint64_t(34)) * mc_UnitSize + sizeof(CStrBlock));
			return (Smallest - sizeof(CStrBlock)) / mc_UnitSize;
		}();

		// Blocks and sizes
		[[nodiscard, gnu::always_inline]] static inline uint64_t fs_GetAllocSize(uint64_t _nUnits);
		[[noreturn]] static void fs_ThrowLengException();
		[[nodiscard]] static CUnit *fs_GetUnits(CBlock *_pBlock) noexcept { return static_cast<CUnit *>(_pBlock->f_GetUnits()); }
		[[nodiscard]] static uint32_t fs_GetTag(CBlock const *_pBlock) noexcept { return _pBlock ? _pBlock->f_GetTag() : EStrEncoding_CodePoint; }
		static void fs_Acquire(CBlock *_pBlock) noexcept;
		static void fs_Release(CBlock *_pBlock) noexcept;

		// Makes the block owned alone with room for at least _nUnits units; returns the capacity.
		[[gnu::always_inline]] static uint64_t f_Reserve(CBlock *&_pHandle, uint64_t _nUnits, bool _bDiscard)
		{
			if (_pHandle && _pHandle->f_GetCapacity() >= _nUnits && _pHandle->f_IsOwnedAlone()) [[likely]]
				return _pHandle->f_GetCapacity();
			return fsp_Reserve(_pHandle, _nUnits, _bDiscard);
		}
		// A new block owned alone with room for _nUnits units, holding the empty text with tag _Tag (its length
		// not measured, as writers leave it).
		[[gnu::always_inline]] static CBlock *fs_NewBlock(uint64_t _nUnits, uint32_t _Tag)
		{
			CBlock *pNew = fsp_AllocBlock(fs_GetAllocSize(_nUnits), (uint64_t(_Tag & 3) << CStrBlock::mc_TagShift) | CStrBlock::mc_NotMeasured);
			fs_GetUnits(pNew)[0] = 0;
			return pNew;
		}
		static void fs_Realloc(CBlock *&_pHandle, uint64_t _nKeep, uint64_t _Size);
		// The last step of every writer: stores the length, releases an emptied block, trims spare room.
		// -1 measures the text at its terminator. Its usual case, a counted text in a block owned alone, inline.
		[[gnu::always_inline]] static void f_CommitLength(CBlock *&_pHandle, mint _Length)
		{
			if (_Length > 0 && _pHandle && !_pHandle->f_IsNotOwned()) [[likely]]
				return fsp_CommitCounted(_pHandle, uint64_t(_Length));
			fsp_CommitLength(_pHandle, _Length);
		}
		[[nodiscard]] static mint f_GetLength(CBlock *_pHandle) noexcept
		{
			if (!_pHandle)
				return 0;
			uint64_t Length = _pHandle->f_GetLengthWord() & CStrBlock::mc_LengthMask;
			if (Length != CStrBlock::mc_NotMeasured) [[likely]]
				return mint(Length);
			return fsp_MeasureBlock(_pHandle);
		}

		// Appends counted text of the string's own width and tag at its end and stores the length, when it fits a block
		// owned alone whose length is measured: the usual append, inline. Nothing is done when it returns false.
		// The block is not reallocated on this path, so the text may lie in it.
		[[gnu::always_inline]] static bool f_TryAppendAtEnd(CBlock *&_pHandle, uint32_t _Tag, CUnit const *_pText, uint64_t _Count)
		{
			CBlock *pBlock = _pHandle;
			if (!pBlock)
				return false;
			uint64_t LengthWord = pBlock->f_GetLengthWord();
			uint64_t RawCapacity = pBlock->m_Capacity;
			uint64_t End = (LengthWord & CStrBlock::mc_LengthMask) + _Count;
			// One signed test of the room: a length not measured (all its bits set) fails it, as does a block nobody
			// owns (top bits of its capacity set: negative).
			if ((LengthWord >> CStrBlock::mc_TagShift) != _Tag || int64_t(End) >= int64_t(RawCapacity)
				|| pBlock->m_RefCount.load(std::memory_order_acquire) != 1) [[unlikely]]
				return false;
			CUnit *pUnits = fs_GetUnits(pBlock);
			std::memmove(pUnits + (End - _Count), _pText, size_t(_Count) * sizeof(CUnit));
			pUnits[End] = 0;
			// No trim: every commit trims, and an append only takes room; room left by a reserve is kept for appends.
			pBlock->f_SetLengthWord((LengthWord & ~CStrBlock::mc_LengthMask) | End);
			return true;
		}
		template <typename t_CSource>
		[[nodiscard, gnu::always_inline]] static inline mint fs_Measure(t_CSource const *_pText) noexcept
		{
			return mint(fg_ZeroTerminatedLength(_pText));
		}

		// Appends (position protocol). _Tag is the source's EStrEncoding.
		static void fs_AppendEncodedSz8(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char const *_pText)
		{
			fs_AppendEncoded<char, true>(_pHandle, _Position, _Tag, _pText, -1);
		}
		static void fs_AppendConvert8(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char const *_pText, mint _Count)
		{
			fs_AppendConvert<char>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		static void fs_AppendConvert16(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char16_t const *_pText, mint _Count)
		{
			fs_AppendConvert<char16_t>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		// Any source width; with t_bZeroTerminated the text is measured at its zero unit (_Count is not read).
		// Its usual cases inline: text of the string's own width that fits a block owned alone and needs no
		// conversion (the same tag, no tag, or ASCII code points into UTF-8; UTF-8 into a string of ASCII code
		// points only re-tags it), and the first text of an empty string. With t_bRoom that first text gets a block
		// with room for the pieces that usually follow it (mc_FirstRoom), as the format engine's output does.
		template <typename t_CSource, bool t_bZeroTerminated, bool t_bRoom = false>
		[[gnu::always_inline]] static void fs_AppendEncoded(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count)
		{
			if constexpr (t_bZeroTerminated)
				_Count = fs_Measure(_pText);
			if constexpr (sizeof(t_CSource) == sizeof(CUnit))
			{
				uint32_t Source = _Tag & 3;
				CBlock *pBlock = _pHandle;
				// A negative count reads as a huge one here and takes the slow path, which refuses it.
				uint64_t End = uint64_t(_Position) + uint64_t(_Count);
				if (pBlock) [[likely]]
				{
					if (End < pBlock->f_GetCapacity() && pBlock->f_IsOwnedAlone()) [[likely]]
					{
						uint32_t Own = pBlock->f_GetTag();
						CUnit *pUnits = fs_GetUnits(pBlock);
						bool bCopy = Source == EStrEncoding_Unspecified || Source == Own;
						if constexpr (sizeof(CUnit) == 1)
						{
							// (At 0 the string takes the source's tag instead.)
							if (!bCopy && Source == EStrEncoding_CodePoint && Own == EStrEncoding_Utf && _Position > 0)
								bCopy = fg_IsAscii(_pText, size_t(_Count));
							else if (!bCopy && Source == EStrEncoding_Utf && Own == EStrEncoding_CodePoint && _Position > 0
								&& fg_IsAscii(pUnits, size_t(_Position)))
							{
								pBlock->f_SetTag(EStrEncoding_Utf);
								bCopy = true;
							}
						}
						if (bCopy) [[likely]]
						{
							std::memmove(pUnits + _Position, _pText, size_t(_Count) * sizeof(CUnit)); // the text may lie in the own block
							pUnits[End] = 0;
							_Position = mint(End);
							return;
						}
					}
				}
				else if (_Position == 0 && _Count > 0)
				{
					// An empty string takes the source's tag (code points for text of no stated meaning).
					uint64_t nUnits = t_bRoom ? std::max(End + 1, mc_FirstRoom) : End + 1;
					pBlock = fs_NewBlock(nUnits, Source == EStrEncoding_Unspecified ? EStrEncoding_CodePoint : Source);
					_pHandle = pBlock;
					CUnit *pUnits = fs_GetUnits(pBlock);
					std::memcpy(pUnits, _pText, size_t(_Count) * sizeof(CUnit));
					pUnits[End] = 0;
					_Position = mint(End);
					return;
				}
			}
			fsp_AppendEncoded<t_CSource>(_pHandle, _Position, _Tag, _pText, _Count, t_bRoom ? mc_FirstRoom : 0);
		}
		// _FirstRoom: the least capacity of a block made for an empty string (0: the text's size).
		template <typename t_CSource>
		static void fs_AppendConvert(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count, uint64_t _FirstRoom = 0);
		// Writes the reader's code points as t_Target text (1: one unit each, 2: UTF-8 or UTF-16).
		template <uint32_t t_Target, typename t_CReader>
		static void fs_AppendWorker(CBlock *&_pHandle, mint &_Position, t_CReader const &_Reader, uint64_t _FirstRoom = 0);
		// Writes _Count copies of a unit at the position; the tag is not changed. Returns the new position. Its
		// usual case, room in a block owned alone, inline.
		[[gnu::always_inline]] static mint f_AppendFill(CBlock *&_pHandle, mint _Position, CUnit _Unit, mint _Count)
		{
			CBlock *pBlock = _pHandle;
			if (pBlock && _Count >= 0 && uint64_t(_Position) + uint64_t(_Count) < pBlock->f_GetCapacity() && pBlock->f_IsOwnedAlone()) [[likely]]
			{
				CUnit *pUnits = fs_GetUnits(pBlock) + _Position;
				std::fill_n(pUnits, _Count, _Unit);
				pUnits[_Count] = 0;
				return _Position + _Count;
			}
			return fsp_AppendFill(_pHandle, _Position, _Unit, _Count);
		}

		// Re-encoders: raise a whole string to UTF-8 (8-bit) or UTF-16 (16-bit); return the tag in which
		// the caller must now add its source.
		// (8-bit strings only)
		static uint32_t fs_ConvertToUtf8(CBlock *&_pHandle, uint32_t _Tag);
		// (16-bit strings only)
		static uint32_t fs_ConvertToUtf16(CBlock *&_pHandle, uint32_t _Tag);

	private:
		using CWStrTraits = typename CParams::CWStrTraits;

		static mint fsp_AppendFill(CBlock *&_pHandle, mint _Position, CUnit _Unit, mint _Count);
		// f_Reserve and f_CommitLength beyond their usual case.
		static uint64_t fsp_Reserve(CBlock *&_pHandle, uint64_t _nUnits, bool _bDiscard);
		static void fsp_CommitLength(CBlock *&_pHandle, mint _Length);

		// A small block comes inline from the heap's front door (vyr/mem/heap_front.h), any other through the
		// allocator.
		static CBlock *fsp_AllocBlock(uint64_t _Size, uint64_t _LengthWord = CStrBlock::mc_FreshLengthWord)
		{
			size_t Usable = _Size;
			void *pMemory = NMem::fg_TryAllocFront<CAllocator>(Usable);
			if (!pMemory) [[unlikely]]
				return fsp_AllocBlockHeap(_Size, _LengthWord);
			return fsp_InitBlock(pMemory, Usable, _LengthWord);
		}
		static CBlock *fsp_AllocBlockHeap(uint64_t _Size, uint64_t _LengthWord);
		[[gnu::always_inline]] static CBlock *fsp_InitBlock(void *_pMemory, uint64_t _Usable, uint64_t _LengthWord) noexcept
		{
			auto *pBlock = new (_pMemory) CBlock{{1}, 0, {_LengthWord}};
			fsp_SetCapacity(pBlock, _Usable);
			return pBlock;
		}
		// Measures a text left not measured at its terminator and stores the length.
		static mint fsp_MeasureBlock(CBlock *_pHandle) noexcept;
		static void fsp_FreeBlock(CBlock *_pBlock) noexcept { NMem::fg_FreeFront<CAllocator>(_pBlock); }
		// Stores a length above 0 in a block that is owned and trims its spare room. Room for 33 more units is
		// kept, so that a string that was just grown is not trimmed back at once; and a block is trimmed only
		// when it holds at least twice the rounded size for that, so that spare room kept for growth (blocks are
		// sized in powers of two) is not given back and taken again by the next append.
		[[gnu::always_inline]] static void fsp_CommitCounted(CBlock *&_pHandle, uint64_t _Length)
		{
			CBlock *pBlock = _pHandle;
			pBlock->f_SetLength(_Length);
			uint64_t Capacity = pBlock->f_GetCapacity();
			if (fsp_MayTrim(Capacity, _Length)) [[unlikely]]
				fsp_Trim(_pHandle, Capacity, _Length);
		}
		[[gnu::always_inline]] static bool fsp_MayTrim(uint64_t _Capacity, uint64_t _Length) noexcept
		{
			return _Capacity > std::max(_Length + 34, mc_NeverTrimmed) && _Capacity >= 2 * std::bit_ceil(_Length + 34);
		}
		static void fsp_Trim(CBlock *&_pHandle, uint64_t _Capacity, uint64_t _Length)
		{
			uint64_t Size = fs_GetAllocSize(_Length + 34);
			if (NMem::fg_TrimmedBlockSize<CAllocator>(Size) < _Capacity * mc_UnitSize + sizeof(CBlock))
				fs_Realloc(_pHandle, _Length + 1, Size);
		}
		static void fsp_SetCapacity(CBlock *_pBlock, uint64_t _Usable) noexcept
		{
			_pBlock->m_Capacity = (_Usable - sizeof(CBlock)) / mc_UnitSize;
		}
		// Cuts the string at the position (a writer is about to re-encode what stands before it).
		static void fsp_CutAt(CBlock *&_pHandle, mint _Position);
		// fs_AppendEncoded beyond its usual case: counted text, tags reconciled.
		template <typename t_CSource>
		static void fsp_AppendEncoded(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count, uint64_t _FirstRoom);
		template <typename t_CSource>
		static void fsp_RawCopy(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count, uint64_t _FirstRoom);
		template <typename t_CReader>
		static void fsp_AppendCodePoints(CBlock *&_pHandle, mint &_Position, t_CReader const &_Reader, uint64_t _FirstRoom);
		// The units to reserve for _nUnits: at least _FirstRoom where the string has no block yet.
		[[nodiscard]] static uint64_t fsp_WithRoom(CBlock const *_pHandle, uint64_t _nUnits, uint64_t _FirstRoom) noexcept
		{
			return _pHandle ? _nUnits : std::max(_nUnits, _FirstRoom);
		}
		template <typename t_CReader>
		static void fsp_RebuildUtf8(CBlock *&_pHandle, t_CReader const &_Reader);
		// Commits a rebuilt block (null for an empty text), tags it 2 and puts it in place of the handle's block.
		static void fsp_ReplaceWithRebuilt(CBlock *&_pHandle, CBlock *_pNew, mint _Length);
		template <uint32_t t_Target>
		static uint32_t fsp_EncodedSize(uint32_t _CodePoint) noexcept;
		// UTF-8 into UTF-16 and UTF-16 into UTF-8 go by blocks where they can (vyr/str/utf_block.h).
		template <uint32_t t_Target, typename t_CReader>
		static constexpr bool mc_bBulk = t_Target == EStrEncoding_Utf
			&& ((std::is_same_v<t_CReader, CUtf8Iterator> && sizeof(CUnit) == 2) || (std::is_same_v<t_CReader, CUtf16Iterator> && sizeof(CUnit) == 1));
		// The stack buffer of the worker for strings that must be reserved before they are written.
		static constexpr size_t mc_BufferBytes = 8192;
		// Converts the blocks at the reader (only counts them with a null output); returns the units.
		template <typename t_CReader>
		static uint64_t fsp_Bulk(t_CReader &_Reader, CUnit *_pOut, uint64_t _Room) noexcept;
		template <uint32_t t_Target, typename t_CReader>
		// Writes up to _Limit; true when the reader ended, false when the next code point did not fit (the
		// reader is left before it).
		static bool fsp_WriteCodePoints(CUnit *_pUnits, mint &_Position, uint64_t _Limit, t_CReader &_Reader) noexcept;
		template <uint32_t t_Target, typename t_CReader>
		static uint64_t fsp_CountUnits(t_CReader _Reader) noexcept;
		// Widens, narrows (keeping the low bits) or copies units.
		template <typename t_CSource>
		static void fsp_CopyUnits(CUnit *_pOut, t_CSource const *_pText, size_t _nUnits) noexcept;
	};
}

// Template bodies

namespace NVyr::NStr
{
	// Blocks and sizes

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fs_ThrowLengException()
	{
		DVyrThrow(NException::CException, "String size would exceed maximum size that can be held in a mint");
	}

	template <typename t_CTraits>
	uint64_t TCStrImp_Dynamic<t_CTraits>::fs_GetAllocSize(uint64_t _nUnits)
	{
		if (_nUnits > mc_MaxUnits)
			fs_ThrowLengException();
		uint64_t Rounded = std::bit_ceil(std::max<uint64_t>(_nUnits, 2));
		if (Rounded > (UINT64_MAX - sizeof(CBlock)) / mc_UnitSize)
			fs_ThrowLengException();
		return Rounded * mc_UnitSize + sizeof(CBlock);
	}

	template <typename t_CTraits>
	auto TCStrImp_Dynamic<t_CTraits>::fsp_AllocBlockHeap(uint64_t _Size, uint64_t _LengthWord) -> CBlock *
	{
		size_t Usable = _Size;
		void *pMemory = CAllocator::fs_Alloc(Usable);
		return fsp_InitBlock(pMemory, Usable, _LengthWord);
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fs_Acquire(CBlock *_pBlock) noexcept
	{
		if (_pBlock && !_pBlock->f_IsNotOwned())
			_pBlock->m_RefCount.fetch_add(1, std::memory_order_relaxed);
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fs_Release(CBlock *_pBlock) noexcept
	{
		if (!_pBlock || _pBlock->f_IsNotOwned())
			return;
		// The only holder frees without a locked instruction: nobody else can take a reference to it. The
		// acquire load pairs with the release of the last other holder's decrement.
		if (_pBlock->m_RefCount.load(std::memory_order_acquire) == 1
			// acq_rel instead of release plus an acquire fence: the same instruction on x86, and visible to TSan.
			|| _pBlock->m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
			fsp_FreeBlock(_pBlock);
	}

	template <typename t_CTraits>
	uint64_t TCStrImp_Dynamic<t_CTraits>::fsp_Reserve(CBlock *&_pHandle, uint64_t _nUnits, bool _bDiscard)
	{
		CBlock *pOld = _pHandle;
		if (!pOld)
		{
			_pHandle = fs_NewBlock(_nUnits, EStrEncoding_CodePoint);
			return _pHandle->f_GetCapacity();
		}
		uint64_t OldCapacity = pOld->f_GetCapacity();
		if (pOld->f_IsOwnedAlone())
		{
			if (OldCapacity >= _nUnits)
				return OldCapacity;
			CBlock *pNew = fsp_AllocBlock(fs_GetAllocSize(_nUnits));
			if (_bDiscard)
				fs_GetUnits(pNew)[0] = 0;
			else
			{
				// A writer may have written past the length word: keep the whole old capacity, as a resize would.
				pNew->f_SetLengthWord(pOld->f_GetLengthWord());
				std::memcpy(fs_GetUnits(pNew), fs_GetUnits(pOld), OldCapacity * mc_UnitSize);
			}
			fsp_FreeBlock(pOld);
			_pHandle = pNew;
			return pNew->f_GetCapacity();
		}

		// Shared (or not owned): copy before write. Only the text is copied, not the spare room.
		CBlock *pNew = fsp_AllocBlock(fs_GetAllocSize(std::max(_nUnits, uint64_t(1))));
		uint64_t NewCapacity = pNew->f_GetCapacity();
		uint64_t LengthWord = pOld->f_GetLengthWord();
		CUnit *pUnits = fs_GetUnits(pNew);
		if (_bDiscard)
		{
			pUnits[0] = 0;
			LengthWord |= CStrBlock::mc_NotMeasured;
		}
		else
		{
			uint64_t OldLength = LengthWord & CStrBlock::mc_LengthMask;
			bool bMeasured = OldLength != CStrBlock::mc_NotMeasured;
			uint64_t nCopy = std::min(NewCapacity, bMeasured ? OldLength + 1 : OldCapacity);
			std::memcpy(pUnits, fs_GetUnits(pOld), nCopy * mc_UnitSize);
			if (nCopy == NewCapacity && (!bMeasured || OldLength >= NewCapacity))
			{
				// Cut short by a smaller request: keep the copy a valid text until the writer overwrites it.
				pUnits[NewCapacity - 1] = 0;
				if (bMeasured)
					LengthWord = (LengthWord & ~CStrBlock::mc_LengthMask) | (NewCapacity - 1);
			}
		}
		pNew->f_SetLengthWord(LengthWord);
		fs_Release(pOld);
		_pHandle = pNew;
		return NewCapacity;
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fs_Realloc(CBlock *&_pHandle, uint64_t _nKeep, uint64_t _Size)
	{
		CBlock *pOld = _pHandle;
		if (!pOld)
			return;
		if (_nKeep <= 1)
		{
			_pHandle = nullptr;
			fs_Release(pOld);
			return;
		}
		CBlock *pNew = fsp_AllocBlock(_Size);
		uint64_t nCopy = std::min({_nKeep, pNew->f_GetCapacity(), pOld->f_GetCapacity()});
		std::memcpy(fs_GetUnits(pNew), fs_GetUnits(pOld), nCopy * mc_UnitSize);
		if (nCopy < _nKeep)
			fs_GetUnits(pNew)[nCopy - 1] = 0;
		if (pOld->f_IsOwnedAlone() && nCopy == _nKeep)
			pNew->f_SetLengthWord(pOld->f_GetLengthWord());
		else
			pNew->f_SetLengthWord((uint64_t(pOld->f_GetTag()) << CStrBlock::mc_TagShift) | CStrBlock::mc_NotMeasured);
		_pHandle = pNew;
		fs_Release(pOld);
	}

	template <typename t_CTraits>
	mint TCStrImp_Dynamic<t_CTraits>::fsp_MeasureBlock(CBlock *_pHandle) noexcept
	{
		uint64_t Length;
		CUnit const *pUnits = fs_GetUnits(_pHandle);
		uint64_t Capacity = _pHandle->f_GetCapacity();
		if constexpr (sizeof(CUnit) == 1)
		{
			void const *pZero = std::memchr(pUnits, 0, Capacity);
			Length = pZero ? uint64_t(static_cast<CUnit const *>(pZero) - pUnits) : Capacity;
		}
		else
		{
			Length = 0;
			while (Length < Capacity && pUnits[Length])
				++Length;
		}
		if (!_pHandle->f_IsNotOwned())
			_pHandle->f_SetLength(Length);
		return mint(Length);
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fsp_CommitLength(CBlock *&_pHandle, mint _Length)
	{
		CBlock *pBlock = _pHandle;
		if (_Length == 0)
		{
			_pHandle = nullptr;
			fs_Release(pBlock);
			return;
		}
		if (!pBlock || pBlock->f_IsNotOwned())
			return; // a block nobody owns is never written; writers copy it first
		if (_Length > 0)
			return fsp_CommitCounted(_pHandle, uint64_t(_Length));
		pBlock->f_SetLength(CStrBlock::mc_NotMeasured);
		if (_Length != -1)
			return;
		uint64_t Measured = uint64_t(f_GetLength(pBlock));
		if (Measured == 0)
		{
			fs_Realloc(_pHandle, 1, 32); // an empty text: the block goes
			return;
		}
		fsp_CommitCounted(_pHandle, Measured);
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fsp_CutAt(CBlock *&_pHandle, mint _Position)
	{
		// A block owned alone is cut where it stands, without measuring a text the writers left not measured.
		CBlock *pBlock = _pHandle;
		if (_Position > 0 && pBlock && pBlock->f_IsOwnedAlone() && uint64_t(_Position) < pBlock->f_GetCapacity())
		{
			fs_GetUnits(pBlock)[_Position] = 0;
			fsp_CommitCounted(_pHandle, uint64_t(_Position));
			return;
		}
		if (f_GetLength(_pHandle) == _Position)
			return;
		f_Reserve(_pHandle, uint64_t(_Position) + 1, false);
		fs_GetUnits(_pHandle)[_Position] = 0;
		fsp_CommitLength(_pHandle, _Position);
	}

	template <typename t_CTraits>
	mint TCStrImp_Dynamic<t_CTraits>::fsp_AppendFill(CBlock *&_pHandle, mint _Position, CUnit _Unit, mint _Count)
	{
		if (_Count < 0)
			_Count = 0;
		uint64_t Capacity = f_Reserve(_pHandle, uint64_t(_Position) + uint64_t(_Count) + 1, false);
		uint64_t nWrite = std::min<uint64_t>(uint64_t(_Count), Capacity - 1 - uint64_t(_Position));
		CUnit *pUnits = fs_GetUnits(_pHandle) + _Position;
		std::fill_n(pUnits, nWrite, _Unit);
		pUnits[nWrite] = 0;
		return _Position + mint(nWrite);
	}

	// Raw copies: units moved (widened or narrowed) without decoding

	template <typename t_CTraits>
	template <typename t_CSource>
	void TCStrImp_Dynamic<t_CTraits>::fsp_RawCopy(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count, uint64_t _FirstRoom)
	{
		uint64_t Position = uint64_t(_Position);
		uint64_t Capacity = f_Reserve(_pHandle, fsp_WithRoom(_pHandle, Position + uint64_t(_Count) + 1, _FirstRoom), false);
		uint64_t nCopy = std::min(Capacity, Position + uint64_t(_Count) + 1) - 1 - Position;
		CUnit *pOut = fs_GetUnits(_pHandle) + Position;
		if constexpr (sizeof(t_CSource) == sizeof(CUnit))
			std::memmove(pOut, _pText, nCopy * sizeof(CUnit)); // the text may lie in the own block
		else
			fsp_CopyUnits(pOut, _pText, nCopy);
		pOut[nCopy] = 0;
		_Position = mint(Position + nCopy);
		_pHandle->f_SetTag(_Tag);
	}

	template <typename t_CTraits>
	template <typename t_CSource>
	void TCStrImp_Dynamic<t_CTraits>::fsp_CopyUnits(CUnit *_pOut, t_CSource const *_pText, size_t _nUnits) noexcept
	{
		if constexpr (sizeof(t_CSource) == sizeof(CUnit))
			std::memcpy(_pOut, _pText, _nUnits * sizeof(CUnit));
		else if constexpr (sizeof(t_CSource) == 1 && sizeof(CUnit) == 2)
			fg_WidenUnits(_pOut, _pText, _nUnits);
		else if constexpr (sizeof(t_CSource) == 2 && sizeof(CUnit) == 1)
			fg_NarrowUnits(_pOut, _pText, _nUnits);
		else
		{
			using CSourceUnsigned = std::make_unsigned_t<t_CSource>;
			for (size_t i = 0; i < _nUnits; ++i)
				_pOut[i] = CUnit(CSourceUnsigned(_pText[i]));
		}
	}

	// Tag reconciliation

	template <typename t_CTraits>
	template <typename t_CSource>
	void TCStrImp_Dynamic<t_CTraits>::fsp_AppendEncoded(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count, uint64_t _FirstRoom)
	{
		auto fRaw = [&](uint32_t _ResultTag) { fsp_RawCopy(_pHandle, _Position, _ResultTag, _pText, _Count, _FirstRoom); };
		auto fConvert = [&](uint32_t _SourceTag) { fs_AppendConvert(_pHandle, _Position, _SourceTag, _pText, _Count, _FirstRoom); };
		uint32_t Source = _Tag & 3;
		uint32_t Own = fs_GetTag(_pHandle);

		if constexpr (sizeof(t_CSource) == sizeof(CUnit))
		{
			if (Source == EStrEncoding_Unspecified || Source == Own)
				return fRaw(Own);
			if (_Position == 0)
				return fRaw(Source);
			// Code points 1 to 0x7F read the same as UTF-8 and UTF-16: copied as they are.
			if constexpr (sizeof(CUnit) != 4)
			{
				if (Source == EStrEncoding_CodePoint && Own == EStrEncoding_Utf && _Count > 0 && fg_AsciiPrefix(_pText, size_t(_Count)) == size_t(_Count))
					return fRaw(Own);
			}
			if (Own > Source)
				return fConvert(Source);
			// The string ranks below the source: raise it first, then add the source.
			fsp_CutAt(_pHandle, _Position);
			uint32_t Reached = Source;
			if constexpr (sizeof(CUnit) == 1)
				Reached = fs_ConvertToUtf8(_pHandle, Source);
			else if constexpr (sizeof(CUnit) == 2)
				Reached = fs_ConvertToUtf16(_pHandle, Source);
			_Position = f_GetLength(_pHandle);
			if (Reached == Source)
				return fRaw(Source);
			return fConvert(Source);
		}
		else if constexpr (sizeof(t_CSource) < sizeof(CUnit))
		{
			if (Source == EStrEncoding_Unspecified)
				return fRaw(Own);
			if (Source != EStrEncoding_CodePoint)
				return fConvert(Source);
			if (Own == EStrEncoding_CodePoint || _Position == 0)
				return fRaw(EStrEncoding_CodePoint);
			if (Own == EStrEncoding_System)
			{
				fsp_CutAt(_pHandle, _Position);
				_Position = f_GetLength(_pHandle);
				return fRaw(EStrEncoding_CodePoint);
			}
			return fConvert(Source);
		}
		else
		{
			if (Source == EStrEncoding_Unspecified)
				return fRaw(Own);
			return fConvert(Source);
		}
	}

	template <typename t_CTraits>
	template <typename t_CSource>
	void TCStrImp_Dynamic<t_CTraits>::fs_AppendConvert(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count, uint64_t _FirstRoom)
	{
		constexpr uint32_t c_Target = sizeof(CUnit) == 4 ? EStrEncoding_CodePoint : EStrEncoding_Utf;
		uint32_t Source = _Tag & 3;
		uint32_t Own = fs_GetTag(_pHandle);
		t_CSource const *pEnd = _pText + std::max<mint>(_Count, 0);

		if constexpr (sizeof(t_CSource) == 1)
		{
			switch (Source)
			{
			case EStrEncoding_System:
			{
				auto Decoded = NSys::NStr::fg_SystemDecodeAnsiStr<TCStr<CWStrTraits>>(_pText, _Count);
				char16_t const *pBegin = Decoded.f_GetStr();
				char16_t const *pDecodedEnd = pBegin + Decoded.f_GetLength();
				uint32_t DecodedTag = Decoded.f_GetEncoding();
				if (DecodedTag == EStrEncoding_Utf)
				{
					if (pBegin < pDecodedEnd && *pBegin == 0xFEFF)
						++pBegin;
					fs_AppendWorker<c_Target>(_pHandle, _Position, CUtf16Iterator(pBegin, pDecodedEnd), _FirstRoom);
				}
				else if (DecodedTag == EStrEncoding_CodePoint || pBegin == pDecodedEnd)
					fs_AppendWorker<c_Target>(_pHandle, _Position, TCCodePointReader<char16_t>(pBegin, pDecodedEnd), _FirstRoom);
				return;
			}
			case EStrEncoding_CodePoint:
				return fsp_AppendCodePoints(_pHandle, _Position, TCCodePointReader<char>(_pText, pEnd), _FirstRoom);
			case EStrEncoding_Utf:
				if (pEnd - _pText >= 3 && std::memcmp(_pText, "\xEF\xBB\xBF", 3) == 0)
					_pText += 3;
				return fs_AppendWorker<c_Target>(_pHandle, _Position, CUtf8Iterator(_pText, pEnd), _FirstRoom);
			default:
				return fs_AppendEncoded<char, false>(_pHandle, _Position, Own, _pText, _Count);
			}
		}
		else if constexpr (sizeof(t_CSource) == 2)
		{
			switch (Source)
			{
			case EStrEncoding_CodePoint:
				return fsp_AppendCodePoints(_pHandle, _Position, TCCodePointReader<char16_t>(_pText, pEnd), _FirstRoom);
			case EStrEncoding_Utf:
				if (_pText < pEnd && *_pText == 0xFEFF)
					++_pText;
				return fs_AppendWorker<c_Target>(_pHandle, _Position, CUtf16Iterator(_pText, pEnd), _FirstRoom);
			default:
			{
				// Handed back under the string's own tag; a string of tag 0 would hand it back here forever,
				// so the source is then read as code points.
				uint32_t HandBack = Own;
				if (sizeof(CUnit) != 2 && HandBack == EStrEncoding_System)
					HandBack = EStrEncoding_CodePoint;
				return fs_AppendEncoded<char16_t, false>(_pHandle, _Position, HandBack, _pText, _Count);
			}
			}
		}
		else
		{
			if (Source == EStrEncoding_CodePoint)
				return fs_AppendWorker<c_Target>(_pHandle, _Position, TCCodePointReader<char32_t>(_pText, pEnd), _FirstRoom);
			// As above: strings of tag 0 or 2 would hand the source back here forever.
			uint32_t HandBack = Own;
			if (sizeof(CUnit) != 4 && (HandBack == EStrEncoding_System || HandBack == EStrEncoding_Utf))
				HandBack = EStrEncoding_CodePoint;
			return fs_AppendEncoded<char32_t, false>(_pHandle, _Position, HandBack, _pText, _Count);
		}
	}

	// Code points into a string of code points stay code points; any other string gets them as UTF-8 or UTF-16.
	template <typename t_CTraits>
	template <typename t_CReader>
	void TCStrImp_Dynamic<t_CTraits>::fsp_AppendCodePoints(CBlock *&_pHandle, mint &_Position, t_CReader const &_Reader, uint64_t _FirstRoom)
	{
		// 16-bit code points do not fit 8-bit units: an 8-bit string always takes them as UTF-8.
		constexpr bool c_bFits = sizeof(std::remove_cvref_t<decltype(*_Reader.f_GetPosition())>) <= sizeof(CUnit);
		if (sizeof(CUnit) == 4 || (c_bFits && fs_GetTag(_pHandle) == EStrEncoding_CodePoint))
			fs_AppendWorker<EStrEncoding_CodePoint>(_pHandle, _Position, _Reader, _FirstRoom);
		else
			fs_AppendWorker<EStrEncoding_Utf>(_pHandle, _Position, _Reader, _FirstRoom);
	}

	template <typename t_CTraits>
	template <typename t_CReader>
	uint64_t TCStrImp_Dynamic<t_CTraits>::fsp_Bulk(t_CReader &_Reader, CUnit *_pOut, uint64_t _Room) noexcept
	{
		auto const *pBegin = _Reader.f_GetPosition();
		auto const *pPos = pBegin;
		size_t nUnits;
		if constexpr (sizeof(CUnit) == 2)
			nUnits = fg_Utf8ToUtf16Bulk(pPos, pBegin + _Reader.f_GetRemaining(), _pOut, size_t(_Room));
		else
			nUnits = fg_Utf16ToUtf8Bulk(pPos, pBegin + _Reader.f_GetRemaining(), _pOut, size_t(_Room));
		_Reader.f_Advance(size_t(pPos - pBegin));
		return nUnits;
	}

	// The worker: count, reserve once, write

	template <typename t_CTraits>
	template <uint32_t t_Target>
	uint32_t TCStrImp_Dynamic<t_CTraits>::fsp_EncodedSize(uint32_t _CodePoint) noexcept
	{
		if constexpr (t_Target == EStrEncoding_CodePoint || sizeof(CUnit) == 4)
			return 1;
		else if constexpr (sizeof(CUnit) == 1)
			return fg_Utf8EncodedSize(_CodePoint);
		else
			return fg_Utf16EncodedSize(_CodePoint);
	}

	template <typename t_CTraits>
	template <uint32_t t_Target, typename t_CReader>
	uint64_t TCStrImp_Dynamic<t_CTraits>::fsp_CountUnits(t_CReader _Reader) noexcept
	{
		// After an ASCII code point the rest of its run is taken at once: one unit each in every form.
		uint64_t nUnits = 0;
		for (;;)
		{
			if constexpr (mc_bBulk<t_Target, t_CReader>)
				nUnits += fsp_Bulk(_Reader, nullptr, 0);
			uint32_t CodePoint = _Reader.f_Next();
			if (!CodePoint)
				break;
			if (CodePoint < 0x80)
			{
				size_t nRun;
				(void)_Reader.f_TakeAsciiRun(SIZE_MAX, nRun);
				nUnits += 1 + nRun;
				continue;
			}
			nUnits += fsp_EncodedSize<t_Target>(CodePoint);
		}
		return nUnits;
	}

	template <typename t_CTraits>
	template <uint32_t t_Target, typename t_CReader>
	bool TCStrImp_Dynamic<t_CTraits>::fsp_WriteCodePoints(CUnit *_pUnits, mint &_Position, uint64_t _Limit, t_CReader &_Reader) noexcept
	{
		uint64_t Position = uint64_t(_Position);
		for (;;)
		{
			if constexpr (mc_bBulk<t_Target, t_CReader>)
				Position += fsp_Bulk(_Reader, _pUnits + Position, _Limit - Position);
			t_CReader Before = _Reader;
			uint32_t CodePoint = _Reader.f_Next();
			if (!CodePoint)
				break;
			if (CodePoint < 0x80 && Position < _Limit)
			{
				_pUnits[Position++] = CUnit(CodePoint);
				size_t nRun;
				auto const *pRun = _Reader.f_TakeAsciiRun(_Limit - Position, nRun);
				fsp_CopyUnits(_pUnits + Position, pRun, nRun);
				Position += nRun;
				continue;
			}
			uint32_t nUnits = fsp_EncodedSize<t_Target>(CodePoint);
			if (Position + nUnits > _Limit)
			{
				_Reader = Before;
				_Position = mint(Position);
				return false;
			}
			if constexpr (t_Target == EStrEncoding_CodePoint || sizeof(CUnit) == 4)
				_pUnits[Position] = CUnit(CodePoint);
			else if constexpr (sizeof(CUnit) == 1)
			{
				char *pCursor = _pUnits + Position;
				fg_EncodeUtf8CodePoint(CodePoint, pCursor, _pUnits + _Limit);
			}
			else
				fg_EncodeUtf16CodePoint(CodePoint, _pUnits + Position);
			Position += nUnits;
		}
		_Position = mint(Position);
		return true;
	}

	template <typename t_CTraits>
	template <uint32_t t_Target, typename t_CReader>
	void TCStrImp_Dynamic<t_CTraits>::fs_AppendWorker(CBlock *&_pHandle, mint &_Position, t_CReader const &_Reader, uint64_t _FirstRoom)
	{
		if (_pHandle && _pHandle->f_GetTag() != t_Target)
		{
			fsp_CutAt(_pHandle, _Position);
			if constexpr (t_Target == EStrEncoding_Utf && sizeof(CUnit) == 1)
				fs_ConvertToUtf8(_pHandle, EStrEncoding_Utf);
			else if constexpr (t_Target == EStrEncoding_Utf && sizeof(CUnit) == 2)
				fs_ConvertToUtf16(_pHandle, EStrEncoding_Utf);
			_Position = f_GetLength(_pHandle);
		}
		// Text of units 1 to 0x7F reads and writes the same in every form: copied without decoding.
		size_t nAscii;
		if (auto const *pAscii = _Reader.f_GetAsciiRest(nAscii))
		{
			f_Reserve(_pHandle, fsp_WithRoom(_pHandle, uint64_t(_Position) + nAscii + 1, _FirstRoom), false);
			CUnit *pUnits = fs_GetUnits(_pHandle);
			fsp_CopyUnits(pUnits + _Position, pAscii, nAscii);
			_Position += mint(nAscii);
			pUnits[_Position] = 0;
			_pHandle->f_SetTag(t_Target);
			return;
		}
		// A block owned alone is written at once; only what does not fit is counted, to reserve what counting the
		// whole text first would have reserved. Until then its text ends at the last terminator written.
		t_CReader Reader = _Reader;
		uint64_t Capacity;
		if (_pHandle && _pHandle->f_IsOwnedAlone())
		{
			Capacity = _pHandle->f_GetCapacity();
			bool bDone = fsp_WriteCodePoints<t_Target>(fs_GetUnits(_pHandle), _Position, Capacity - 1, Reader);
			fs_GetUnits(_pHandle)[_Position] = 0;
			if (bDone)
			{
				_pHandle->f_SetTag(t_Target);
				return;
			}
			Capacity = f_Reserve(_pHandle, uint64_t(_Position) + 1 + fsp_CountUnits<t_Target>(Reader), false);
		}
		else
		{
			// Any other block (or none) is reserved once: the text goes first into a buffer on the stack, and only
			// what does not fit there is counted.
			alignas(16) CUnit aBuffer[mc_BufferBytes / sizeof(CUnit)];
			mint nBuffered = 0;
			bool bDone = fsp_WriteCodePoints<t_Target>(aBuffer, nBuffered, std::size(aBuffer), Reader);
			uint64_t nUnits = uint64_t(_Position) + 1 + uint64_t(nBuffered) + (bDone ? 0 : fsp_CountUnits<t_Target>(Reader));
			Capacity = f_Reserve(_pHandle, fsp_WithRoom(_pHandle, nUnits, _FirstRoom), false);
			std::memcpy(fs_GetUnits(_pHandle) + _Position, aBuffer, size_t(nBuffered) * sizeof(CUnit));
			_Position += nBuffered;
			if (bDone)
			{
				fs_GetUnits(_pHandle)[_Position] = 0;
				_pHandle->f_SetTag(t_Target);
				return;
			}
		}
		CUnit *pUnits = fs_GetUnits(_pHandle);
		fsp_WriteCodePoints<t_Target>(pUnits, _Position, Capacity - 1, Reader);
		pUnits[_Position] = 0;
		_pHandle->f_SetTag(t_Target);
	}

	// Re-encoders

	template <typename t_CTraits>
	template <typename t_CReader>
	void TCStrImp_Dynamic<t_CTraits>::fsp_RebuildUtf8(CBlock *&_pHandle, t_CReader const &_Reader)
	{
		CBlock *pNew = nullptr;
		uint64_t nBytes = fsp_CountUnits<EStrEncoding_Utf>(_Reader);
		if (nBytes)
		{
			fsp_Reserve(pNew, nBytes + 1, true);
			mint Position = 0;
			t_CReader Reader = _Reader;
			fsp_WriteCodePoints<EStrEncoding_Utf>(fs_GetUnits(pNew), Position, nBytes, Reader);
			fs_GetUnits(pNew)[Position] = 0;
			fsp_ReplaceWithRebuilt(_pHandle, pNew, Position);
		}
		else
			fsp_ReplaceWithRebuilt(_pHandle, nullptr, 0);
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fsp_ReplaceWithRebuilt(CBlock *&_pHandle, CBlock *_pNew, mint _Length)
	{
		if (_pNew)
		{
			try
			{
				fsp_CommitLength(_pNew, _Length);
			}
			catch (...)
			{
				fs_Release(_pNew);
				throw;
			}
			_pNew->f_SetTag(EStrEncoding_Utf);
		}
		CBlock *pOld = _pHandle;
		_pHandle = _pNew;
		fs_Release(pOld);
	}

	template <typename t_CTraits>
	uint32_t TCStrImp_Dynamic<t_CTraits>::fs_ConvertToUtf8(CBlock *&_pHandle, uint32_t _Tag)
	{
		static_assert(sizeof(CUnit) == 1);
		if (!_pHandle)
			return _Tag;
		uint32_t Own = _pHandle->f_GetTag();
		mint Length = f_GetLength(_pHandle);
		char const *pText = fs_GetUnits(_pHandle);
		if (Own == EStrEncoding_CodePoint)
		{
			// Text of bytes 1 to 0x7F reads the same as UTF-8: a block owned alone is only re-tagged.
			if (Length > 0 && _pHandle->f_IsOwnedAlone() && fg_AsciiPrefix(pText, size_t(Length)) == size_t(Length))
			{
				_pHandle->f_SetTag(EStrEncoding_Utf);
				return _Tag;
			}
			fsp_RebuildUtf8(_pHandle, TCCodePointReader<char>(pText, pText + Length));
			return _Tag;
		}
		if (Own == EStrEncoding_System)
		{
			auto Decoded = NSys::NStr::fg_SystemDecodeAnsiStr<TCStr<CWStrTraits>>(pText, Length);
			char16_t const *pBegin = Decoded.f_GetStr();
			char16_t const *pEnd = pBegin + Decoded.f_GetLength();
			if (pBegin < pEnd && *pBegin == 0xFEFF)
				++pBegin;
			fsp_RebuildUtf8(_pHandle, CUtf16Iterator(pBegin, pEnd));
			return EStrEncoding_Utf;
		}
		return _Tag;
	}

	template <typename t_CTraits>
	uint32_t TCStrImp_Dynamic<t_CTraits>::fs_ConvertToUtf16(CBlock *&_pHandle, uint32_t _Tag)
	{
		static_assert(sizeof(CUnit) == 2);
		if (_Tag != EStrEncoding_Utf || !_pHandle)
			return _Tag;
		// The units are kept up to the first zero unit; only the tag changes.
		mint Length = f_GetLength(_pHandle);
		CUnit const *pUnits = fs_GetUnits(_pHandle);
		mint nKeep = 0;
		while (nKeep < Length && pUnits[nKeep])
			++nKeep;
		if (nKeep == 0)
		{
			CBlock *pOld = _pHandle;
			_pHandle = nullptr;
			fs_Release(pOld);
			return _Tag;
		}
		if (_pHandle->f_IsOwnedAlone())
		{
			if (nKeep != Length)
				fsp_CommitLength(_pHandle, nKeep);
			_pHandle->f_SetTag(EStrEncoding_Utf);
			return _Tag;
		}
		CBlock *pNew = nullptr;
		fsp_Reserve(pNew, uint64_t(nKeep) + 1, true);
		std::memcpy(fs_GetUnits(pNew), pUnits, uint64_t(nKeep) * sizeof(CUnit));
		fs_GetUnits(pNew)[nKeep] = 0;
		fsp_ReplaceWithRebuilt(_pHandle, pNew, nKeep);
		return _Tag;
	}
}
