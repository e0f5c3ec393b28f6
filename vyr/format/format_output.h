#pragma once
// Output policies of the format engine: how the one renderer and the holders write into a dynamic string
// (grows, reconciles tags through the string layer) or into a fixed-capacity string (cut at its capacity,
// never allocates). Every writer takes the running length d, writes at it, keeps a terminator after the
// last unit and advances d; fs_Commit stores the length at the end.

#include "vyr/str/fixed_str.h"
#include "vyr/str/str.h"

#include <algorithm>
#include <cstring>

namespace NVyr::NStr
{
	// The tag under which holders hand over text already in the output's own encoding (digits, converted
	// copies): copied as it stands.
	inline constexpr uint32_t mc_FormatOwnTag = 4;

	// Digits and short fields are a few units: a loop beats the library call.
	// Copies _Count units to position _d of _pUnits, terminates and advances _d.
	template <typename t_CUnit>
	inline void fg_CopyFormatUnits(t_CUnit *_pUnits, mint &_d, t_CUnit const *_pText, mint _Count) noexcept
	{
		t_CUnit *pOut = _pUnits + _d;
		if (_Count > 24)
			std::memcpy(pOut, _pText, size_t(_Count) * sizeof(t_CUnit));
		else
			for (mint i = 0; i < _Count; ++i)
				pOut[i] = _pText[i];
		pOut[_Count] = 0;
		_d += _Count;
	}

	template <typename t_CStrTraits>
	struct TCFormatOutput_Dynamic
	{
		using COutput = TCStr<t_CStrTraits>;
		using CImp = typename COutput::CImp;
		using CUnit = typename COutput::CUnit;
		using CAllocator = typename CImp::CAllocator;
		static constexpr bool mc_bFixed = false;

		// Replaces the content: a missing or shared block is replaced, with room for a first literal run.
		static mint fs_Begin(COutput &_Out, uint32_t _Tag)
		{
			if (!_Out.f_GetBlock()) [[likely]]
			{
				_Out.f_GetHandle() = CImp::fs_NewBlock(33, _Tag & 3);
				return 0;
			}
			_Out.f_Reserve(33, true);
			_Out.f_GetWritable()[0] = 0;
			_Out.f_SetEncoding(EStrEncoding(_Tag & 3));
			return 0;
		}
		// Units of the output with room for _nWanted more, and at least 32; _Room is what may be written
		// before the terminator.
		static CUnit *fs_GetRoom(COutput &_Out, mint _d, mint _nWanted, mint &_Room)
		{
			mint Capacity = fsp_Reserve(_Out, _d + std::max<mint>(_nWanted, 32) + 1);
			_Room = Capacity - 1 - _d;
			return _Out.f_GetWritable();
		}
		static void fs_PutUnit(COutput &_Out, mint &_d, CUnit _Unit)
		{
			if (fsp_Reserve(_Out, _d + 2) < _d + 2)
				return;
			CUnit *pUnits = _Out.f_GetWritable();
			pUnits[_d++] = _Unit;
			pUnits[_d] = 0;
		}
		static void fs_Fill(COutput &_Out, mint &_d, CUnit _Unit, mint _Count)
		{
			if (_Count > 0)
				_d = _Out.f_AppendFill(_d, _Unit, _Count);
		}
		// Room for _Count units and a terminator at _d; the caller writes them and advances _d.
		[[gnu::always_inline]] static CUnit *fs_Claim(COutput &_Out, mint _d, mint _Count)
		{
			fsp_Reserve(_Out, _d + _Count + 1);
			return _Out.f_GetWritable() + _d;
		}
		static void fs_AppendOwn(COutput &_Out, mint &_d, CUnit const *_pText, mint _Count)
		{
			mint Capacity = fsp_Reserve(_Out, _d + _Count + 1);
			fg_CopyFormatUnits(_Out.f_GetWritable(), _d, _pText, std::min(_Count, Capacity - 1 - _d));
		}
		template <typename t_CSource>
		static void fs_AppendText(COutput &_Out, mint &_d, uint32_t _Tag, t_CSource const *_pText, mint _Count)
		{
			// At position 0 the string layer would hand the output the text's lower tag, and the literal text
			// that follows (in the format text's encoding) would then be misread: convert instead.
			uint32_t Own = _Out.f_GetEncoding();
			if (_d == 0 && _Tag != EStrEncoding_Unspecified && _Tag < Own && _Out.f_GetBlock())
				return CImp::template fs_AppendConvert<t_CSource>(_Out.f_GetHandle(), _d, _Tag, _pText, _Count);
			_Out.f_Append(_d, EStrEncoding(_Tag), _pText, _Count);
		}
		[[nodiscard]] static uint32_t fs_GetTag(COutput const &_Out) noexcept { return _Out.f_GetEncoding(); }
		static void fs_Commit(COutput &_Out, mint _d) { _Out.f_CommitLength(_d < 0 ? -1 : _d); }

	private:
		// The string's reserve with its usual case inline in every writer here.
		[[gnu::always_inline]] static mint fsp_Reserve(COutput &_Out, mint _nUnits)
		{
			return mint(CImp::f_Reserve(_Out.f_GetHandle(), uint64_t(_nUnits), false));
		}
	};

	template <typename t_CFixed>
	struct TCFormatOutput_Fixed
	{
		using COutput = t_CFixed;
		using CUnit = typename t_CFixed::CUnit;
		// Holders beyond the format object's arena and long case conversions use the default heap.
		using CAllocator = NMem::CAllocator_Heap;
		static constexpr bool mc_bFixed = true;
		static constexpr mint mc_Size = t_CFixed::mc_Size;
		static constexpr mint mc_MaxLength = t_CFixed::mc_MaxLength;

		static mint fs_Begin(COutput &_Out, uint32_t _Tag) noexcept
		{
			_Out.f_SetTag(_Tag);
			_Out.f_GetWritable()[0] = 0;
			return 0;
		}
		static CUnit *fs_GetRoom(COutput &_Out, mint _d, mint /*_nWanted*/, mint &_Room) noexcept
		{
			_Room = mc_MaxLength - _d;
			return _Out.f_GetWritable();
		}
		// A unit the renderer writes itself goes in only while the terminator still fits after it.
		static void fs_PutUnit(COutput &_Out, mint &_d, CUnit _Unit) noexcept
		{
			if (_d + 2 > mc_Size)
				return;
			CUnit *pUnits = _Out.f_GetWritable();
			pUnits[_d++] = _Unit;
			pUnits[_d] = 0;
		}
		static void fs_Fill(COutput &_Out, mint &_d, CUnit _Unit, mint _Count) noexcept
		{
			if (_Count > 0)
				_d = _Out.f_AppendFill(_d, _Unit, _Count);
		}
		// Room for _Count units and a terminator at _d, or null when they do not all fit.
		[[gnu::always_inline]] static CUnit *fs_Claim(COutput &_Out, mint _d, mint _Count) noexcept
		{
			return _d + _Count <= mc_MaxLength ? _Out.f_GetWritable() + _d : nullptr;
		}
		static void fs_AppendOwn(COutput &_Out, mint &_d, CUnit const *_pText, mint _Count) noexcept
		{
			fg_CopyFormatUnits(_Out.f_GetWritable(), _d, _pText, std::min(_Count, mc_MaxLength - _d));
		}
		template <typename t_CSource>
		static void fs_AppendText(COutput &_Out, mint &_d, uint32_t _Tag, t_CSource const *_pText, mint _Count)
		{
			if (_d == 0 && _Tag != EStrEncoding_Unspecified && _Tag < uint32_t(_Out.f_GetEncoding()))
				return _Out.f_AppendConvert(_d, _Tag, _pText, _Count);
			_Out.f_AddCountedStr(_d, _Tag, _pText, _Count);
		}
		[[nodiscard]] static uint32_t fs_GetTag(COutput const &_Out) noexcept { return _Out.f_GetEncoding(); }
		static void fs_Commit(COutput &_Out, mint _d) noexcept
		{
			// A full output may have cut a UTF text (literal text is copied unit by unit): end on a whole character.
			if (_d >= mc_MaxLength && _Out.f_GetEncoding() == EStrEncoding_Utf)
			{
				_d = _Out.f_DropPartialTail(_d);
				_Out.f_GetWritable()[_d] = 0;
			}
			_Out.f_SetLength(_d);
		}
	};

	// Picks the policy from the format object's traits argument: the string traits of a dynamic string, a
	// TCTCStrTraits pair, or a fixed string type itself.
	template <typename t_CTraits>
	struct TCFormatOutputSelect
	{
		using CType = TCFormatOutput_Dynamic<t_CTraits>;
	};
	template <typename t_CCharTraits, typename t_CFixed>
	struct TCFormatOutputSelect<TCTCStrTraits<t_CCharTraits, t_CFixed>>
	{
		using CType = TCFormatOutput_Fixed<t_CFixed>;
	};
	template <typename t_CCharTraits, size_t t_Size>
	struct TCFormatOutputSelect<TCStrImp_Fixed<t_CCharTraits, t_Size>>
	{
		using CType = TCFormatOutput_Fixed<TCStrImp_Fixed<t_CCharTraits, t_Size>>;
	};
}
