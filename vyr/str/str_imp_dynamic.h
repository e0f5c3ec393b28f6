#pragma once
// The block operations behind TCStr: allocation sizes, reserving room (copy before write), the commit step,
// and the writers that put text into a block while reconciling encoding tags.
//
// Writers follow the position protocol: the caller holds a position (0 to replace, the length to append);
// each writer reserves position + units + 1, writes at the position, stores a terminator, advances the
// position and sets the tag, but leaves the length word alone. The caller ends with fp_CommitLength(position).
// The handle is the block pointer itself, passed by reference; a null pointer is the empty text with tag 1.

#include "vyr/exception/exception.h"
#include "vyr/str/code_point_reader.h"
#include "vyr/str/str_block.h"
#include "vyr/str/str_encoding.h"
#include "vyr/str/str_traits.h"
#include "vyr/str/utf16.h"
#include "vyr/str/utf8.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace NVyr::NSys::NStr
{
	// Decodes _nBytes bytes (up to a zero byte among them) of text in the system code page into a 16-bit
	// string of the heap t_CWStr names, tagged 2. Defined in vyr/sys/system_decode_ansi_str.h.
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
		// What the commit step rounds an allocation size to before it compares it with the block.
		static constexpr uint64_t mc_TrimAlignment = 32;

		// Blocks and sizes
		[[nodiscard]] static uint64_t fs_GetAllocSize(uint64_t _nUnits);
		[[noreturn]] static void fs_ThrowLengException();
		[[nodiscard]] static CUnit *fs_GetUnits(CBlock *_pBlock) noexcept { return static_cast<CUnit *>(_pBlock->f_GetUnits()); }
		[[nodiscard]] static uint32_t fs_GetTag(CBlock const *_pBlock) noexcept { return _pBlock ? _pBlock->f_GetTag() : EStrEncoding_CodePoint; }
		static void fs_Acquire(CBlock *_pBlock) noexcept;
		static void fs_Release(CBlock *_pBlock) noexcept;

		// Makes the block owned alone with room for at least _nUnits units; returns the capacity.
		static uint64_t f_Reserve(CBlock *&_pHandle, uint64_t _nUnits, bool _bDiscard)
		{
			if (_pHandle && _pHandle->f_GetCapacity() >= _nUnits && _pHandle->f_IsOwnedAlone()) [[likely]]
				return _pHandle->f_GetCapacity();
			return fp_Reserve(_pHandle, _nUnits, _bDiscard);
		}
		static uint64_t fp_Reserve(CBlock *&_pHandle, uint64_t _nUnits, bool _bDiscard);
		static void fp_Realloc(CBlock *&_pHandle, uint64_t _nKeep, uint64_t _Size);
		// The last step of every writer: stores the length, releases an emptied block, trims spare room.
		// -1 measures the text at its terminator.
		static void fp_CommitLength(CBlock *&_pHandle, mint _Length);
		[[nodiscard]] static mint f_GetLength(CBlock *_pHandle) noexcept;

		// Appends (position protocol). _Tag is the source's EStrEncoding.
		static void fp_AppendEncoded8(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char const *_pText, mint _Count)
		{
			fp_AppendEncoded<char, false>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		static void fp_AppendEncoded16(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char16_t const *_pText, mint _Count)
		{
			fp_AppendEncoded<char16_t, false>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		static void fp_AppendEncoded32(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char32_t const *_pText, mint _Count)
		{
			fp_AppendEncoded<char32_t, false>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		static void fp_AppendEncodedSz8(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char const *_pText)
		{
			fp_AppendEncoded<char, true>(_pHandle, _Position, _Tag, _pText, -1);
		}
		static void fp_AppendEncodedSz16(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char16_t const *_pText)
		{
			fp_AppendEncoded<char16_t, true>(_pHandle, _Position, _Tag, _pText, -1);
		}
		static void fp_AppendConvert8(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char const *_pText, mint _Count)
		{
			fp_AppendConvert<char>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		static void fp_AppendConvert16(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char16_t const *_pText, mint _Count)
		{
			fp_AppendConvert<char16_t>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		static void fp_AppendConvert32(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, char32_t const *_pText, mint _Count)
		{
			fp_AppendConvert<char32_t>(_pHandle, _Position, _Tag, _pText, _Count);
		}
		// Any source width; _Count < 0 with t_bZeroTerminated reads up to the zero unit.
		template <typename t_CSource, bool t_bZeroTerminated>
		static void fp_AppendEncoded(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count);
		template <typename t_CSource>
		static void fp_AppendConvert(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count);
		// Writes the reader's code points as t_Target text (1: one unit each, 2: UTF-8 or UTF-16).
		template <uint32_t t_Target, typename t_CReader>
		static void fp_AppendWorker(CBlock *&_pHandle, mint &_Position, t_CReader const &_Reader);
		// Writes _Count copies of a unit at the position; the tag is not changed. Returns the new position.
		static mint f_AppendFill(CBlock *&_pHandle, mint _Position, CUnit _Unit, mint _Count);

		// Re-encoders: raise a whole string to UTF-8 (8-bit) or UTF-16 (16-bit); return the tag in which
		// the caller must now add its source.
		// (8-bit strings only)
		static uint32_t fp_ConvertToUtf8(CBlock *&_pHandle, uint32_t _Tag);
		// (16-bit strings only)
		static uint32_t fp_ConvertToUtf16(CBlock *&_pHandle, uint32_t _Tag);

	private:
		using CWStrTraits = typename CParams::CWStrTraits;

		static CBlock *fsp_AllocBlock(uint64_t _Size);
		static void fsp_FreeBlock(CBlock *_pBlock) noexcept { CAllocator::fs_Free(_pBlock); }
		static void fsp_SetCapacity(CBlock *_pBlock, uint64_t _Usable) noexcept
		{
			_pBlock->m_Capacity = (_Usable - sizeof(CBlock)) / mc_UnitSize;
		}
		// Cuts the string at the position (a writer is about to re-encode what stands before it).
		static void fsp_CutAt(CBlock *&_pHandle, mint _Position);
		template <typename t_CSource>
		static void fsp_RawCopy(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count);
		template <typename t_CSource>
		static void fsp_RawCopySz(CBlock *&_pHandle, mint &_Position, uint32_t _Tag, t_CSource const *_pText);
		template <typename t_CReader>
		static void fsp_AppendCodePoints(CBlock *&_pHandle, mint &_Position, t_CReader const &_Reader);
		template <typename t_CReader>
		static void fsp_RebuildUtf8(CBlock *&_pHandle, t_CReader const &_Reader);
		template <uint32_t t_Target>
		static uint32_t fsp_EncodedSize(uint32_t _CodePoint) noexcept;
		template <uint32_t t_Target, typename t_CReader>
		static void fsp_WriteCodePoints(CUnit *_pUnits, mint &_Position, uint64_t _Limit, t_CReader _Reader) noexcept;
		template <uint32_t t_Target, typename t_CReader>
		static uint64_t fsp_CountUnits(t_CReader _Reader) noexcept;
		template <typename t_CSource>
		[[nodiscard]] static mint fsp_Measure(t_CSource const *_pText) noexcept;
	};
}

#include "vyr/str/str_imp_dynamic_body.h"
