#pragma once
// Substrings, writable buffers, counted appends and the in-place edits of TCStr (cuts, trims, replace-all),
// and the copying trims and the first-separator split built on them. Indexes and counts are clamped, never
// reported: a count compared unsigned reaches the end when it is negative. Whole-text substrings share the
// source's block; every in-place edit first makes the block owned alone.

#include "vyr/str/parse_int.h"
#include "vyr/str/str.h"
#include "vyr/str/str_compare.h"
#include "vyr/str/str_unit_edit.h"

#include <bit>

namespace NVyr::NStr
{
	// Copies trimmed at one or both ends; the copy always owns a new block.
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_TrimRight(t_CStr const &_Source);
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_TrimLeft(t_CStr const &_Source);
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_Trim(t_CStr const &_Source);
	// A copy without the first unit; the empty text stays empty.
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_DropFirstChar(t_CStr const &_Source);
	// Cuts _Rest at the first _pSeparator: _First gets the part before it, trimmed at both ends, and _Rest
	// what follows it, untrimmed. Without a separator _First takes the whole text (trimmed) and _Rest is emptied.
	template <typename t_CStr>
	void fg_SplitFirst(t_CStr &_First, t_CStr &_Rest, typename t_CStr::CUnit const *_pSeparator);
	// The integer value of the whole text, leniently: a number followed by other text gives that number; text
	// without a number gives 0.
	template <typename t_CStrTraits>
	requires(sizeof(typename TCStr<t_CStrTraits>::CUnit) == 1)
		[[nodiscard]] int32_t fg_StrToInt(TCStr<t_CStrTraits> const &_Str) noexcept
	{
		char const *pCursor = _Str.f_GetStr();
		return fg_ParseInt(pCursor, 0, nullptr, true);
	}

	// Template bodies

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_Left(mint _nUnits) const -> TCStr
	{
		if (!m_pBlock)
			return {};
		uint64_t Length = uint64_t(f_GetLength());
		if (uint64_t(_nUnits) >= Length)
			return *this;
		TCStr Result;
		Result.f_AppendBuffer(f_GetStr(), _nUnits, f_GetEncoding());
		return Result;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_Mid(mint _Start, mint _Count) const -> TCStr
	{
		mint Length = f_GetLength();
		if (_Start < 0 || (_Start == 0 && _Count == Length))
			return *this;
		mint Start = std::min(_Start, Length);
		mint nUnits = mint(std::min(uint64_t(Length - Start), uint64_t(_Count)));
		TCStr Result;
		if (nUnits)
			Result.f_AppendBuffer(f_GetStr() + Start, nUnits, f_GetEncoding());
		return Result;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_Mid(mint _Start) const -> TCStr
	{
		if (_Start <= 0)
			return *this;
		mint Length = f_GetLength();
		mint Start = std::min(_Start, Length);
		TCStr Result;
		if (Start < Length)
			Result.f_AppendBuffer(f_GetStr() + Start, Length - Start, f_GetEncoding());
		return Result;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_GetBuffer(mint _nUnits) -> CUnit *
	{
		uint64_t Length = uint64_t(f_GetLength());
		uint64_t Wanted = _nUnits < 0 ? 0 : uint64_t(_nUnits);
		uint64_t Capacity = CImp::f_Reserve(m_pBlock, std::max(Wanted, Length) + 1, false);
		if (Capacity < Wanted)
			return nullptr;
		m_pBlock->f_SetLength(CStrBlock::mc_NotMeasured);
		return CImp::fs_GetUnits(m_pBlock);
	}

	template <typename t_CStrTraits>
	void TCStr<t_CStrTraits>::f_Compact()
	{
		if (!m_pBlock)
			return;
		uint64_t Length = uint64_t(f_GetLength());
		if (!Length)
		{
			f_Clear();
			return;
		}
		// Tighter than the commit step: the smallest power of two above the text and its terminator.
		uint64_t Size = sizeof(CUnit) * std::bit_ceil(Length + 2) + sizeof(CBlock);
		if (NMem::fg_TrimmedBlockSize<typename CImp::CAllocator>(Size) < m_pBlock->f_GetCapacity() * sizeof(CUnit) + sizeof(CBlock))
			CImp::fs_Realloc(m_pBlock, Length + 1, Size);
	}

	namespace NPrivate
	{
		// Runs a writer; when it fails, the string is left readable (measured anew at its terminator).
		template <typename t_FWrite, typename t_FOnFailure>
		void fg_GuardWriter(t_FWrite &&_fWrite, t_FOnFailure &&_fOnFailure)
		{
			try
			{
				_fWrite();
			}
			catch (...)
			{
				_fOnFailure();
				throw;
			}
		}

		// Unlike operator+=, the commit runs also for an empty text: a block left holding nothing is released.
		template <typename t_CStr, typename t_FOnFailure>
		void fg_AppendAndCommit(t_CStr &_Str, EStrEncoding _Tag, char const *_pText, t_FOnFailure &&_fOnFailure)
		{
			mint Position = _Str.f_GetLength();
			if (_pText && *_pText)
				fg_GuardWriter([&] { t_CStr::CImp::template fs_AppendEncoded<char, true>(_Str.f_GetHandle(), Position, _Tag, _pText, 0); }, _fOnFailure);
			_Str.f_CommitLength(Position);
		}
	}

	template <typename t_CStrTraits>
	void TCStr<t_CStrTraits>::f_AddStr(char const *_pText)
	{
		NPrivate::fg_AppendAndCommit(*this, EStrEncoding_CodePoint, _pText, [this] { fp_OnWriterFailure(); });
	}

	template <typename t_CStrTraits>
	void TCStr<t_CStrTraits>::f_AppendUtf8(char const *_pText)
	{
		NPrivate::fg_AppendAndCommit(*this, EStrEncoding_Utf, _pText, [this] { fp_OnWriterFailure(); });
	}

	template <typename t_CStrTraits>
	template <typename t_CSource>
	void TCStr<t_CStrTraits>::f_AppendBuffer(t_CSource const *_pBuffer, mint _Count, EStrEncoding _Tag)
	{
		if (!_pBuffer || _Count <= 0 || !*_pBuffer)
			return;
		// Bytes into 16-bit units are copied one unit each, whatever their tag.
		if constexpr (sizeof(t_CSource) == 1 && sizeof(CUnit) == 2)
			_Tag = EStrEncoding_Unspecified;
		TCStr Hold;
		if (fp_Overlaps(_pBuffer))
			Hold = *this;
		mint Position = f_GetLength();
		NPrivate::fg_GuardWriter([&] { f_Append(Position, _Tag, _pBuffer, _Count); }, [this] { fp_OnWriterFailure(); });
		CImp::f_CommitLength(m_pBlock, Position);
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_CutLeft(mint _nUnits) -> TCStr &
	{
		uint64_t Length = uint64_t(f_GetLength());
		if (uint64_t(_nUnits) >= Length)
			return *this;
		CImp::f_Reserve(m_pBlock, Length + 1, false);
		CImp::fs_GetUnits(m_pBlock)[_nUnits] = 0;
		CImp::f_CommitLength(m_pBlock, -1);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_CutMid(mint _Start, mint _Count) -> TCStr &
	{
		mint Length = f_GetLength();
		if (_Start < 0 || !Length)
			return *this;
		if (_Start >= Length)
			return f_Clear();
		uint64_t nKeep = std::min(uint64_t(Length - _Start), uint64_t(_Count));
		if (_Start == 0 && nKeep == uint64_t(Length))
			return *this;
		CImp::f_Reserve(m_pBlock, uint64_t(Length) + 1, false);
		CUnit *pUnits = CImp::fs_GetUnits(m_pBlock);
		fg_MoveUnits(pUnits, pUnits + _Start, mint(nKeep * sizeof(CUnit)));
		pUnits[nKeep] = 0;
		CImp::f_CommitLength(m_pBlock, -1);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_CutMid(mint _Start) -> TCStr &
	{
		return f_CutMid(_Start, -1);
	}

	namespace NPrivate
	{
		// Trims one end in place; a shared block is copied first, also when nothing is trimmed.
		template <bool t_bRight, typename t_CStr>
		void fg_TrimInPlace(t_CStr &_Str)
		{
			if (!_Str.f_GetBlock())
				return;
			mint Length = _Str.f_GetLength();
			_Str.f_Reserve(Length + 1);
			auto *pUnits = _Str.f_GetWritable();
			if (!pUnits[0])
				return;
			if constexpr (t_bRight)
			{
				for (mint i = Length - 1; i >= 0 && fg_IsTrimUnit(pUnits[i]); --i)
					pUnits[i] = 0;
			}
			else
			{
				mint nLead = 0;
				while (pUnits[nLead] && fg_IsTrimUnit(pUnits[nLead]))
					++nLead;
				if (!pUnits[nLead])
					pUnits[0] = 0;
				else if (nLead)
					fg_MoveUnits(pUnits, pUnits + nLead, (Length - nLead + 1) * mint(sizeof(*pUnits)));
			}
			_Str.f_CommitLength(-1);
		}
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_TrimRight() -> TCStr &
	{
		NPrivate::fg_TrimInPlace<true>(*this);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_TrimLeft() -> TCStr &
	{
		NPrivate::fg_TrimInPlace<false>(*this);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_Replace(CUnit const *_pFind, CUnit const *_pReplacement) -> TCStr &
	{
		static constexpr CUnit c_Empty = 0;
		if (!_pReplacement)
			_pReplacement = &c_Empty;
		if (!_pFind || !*_pFind || !m_pBlock)
			return *this;
		mint nFound = fg_CountOccurrences(f_GetStr(), _pFind);
		if (!nFound)
			return *this;
		// Arguments that point into this string must outlive a reallocation.
		TCStr Hold;
		if (fp_Overlaps(_pFind) || fp_Overlaps(_pReplacement))
			Hold = *this;
		mint Length = f_GetLength();
		mint nFind = mint(std::char_traits<CUnit>::length(_pFind));
		mint nReplacement = mint(std::char_traits<CUnit>::length(_pReplacement));
		mint Needed = Length;
		if (nReplacement > nFind)
		{
			// Raises the length exception rather than wrapping around.
			mint Growth;
			if (__builtin_mul_overflow(nFound, nReplacement - nFind, &Growth) || __builtin_add_overflow(Needed, Growth, &Needed))
				CImp::fs_ThrowLengException();
		}
		CUnit *pBuffer = f_GetBuffer(Needed);
		if (!pBuffer)
			return *this;
		fg_StrReplaceAll(pBuffer, _pFind, _pReplacement);
		CImp::f_CommitLength(m_pBlock, -1);
		return *this;
	}

	template <typename t_CStrTraits>
	template <TStrTextSource t_CText>
	TCStr<t_CStrTraits>::TCStr(t_CText const &_Text)
	{
		mint Length = _Text.f_GetLength();
		if (!Length)
			return;
		mint Position = 0;
		try
		{
			f_Append(Position, _Text.f_GetEncoding(), _Text.f_GetStr(), Length);
			CImp::f_CommitLength(m_pBlock, Position);
		}
		catch (...)
		{
			f_Clear();
			throw;
		}
	}

	template <typename t_CStrTraits>
	template <TStrTextSource t_CText>
	auto TCStr<t_CStrTraits>::operator=(t_CText const &_Text) -> TCStr &
	{
		mint Length = _Text.f_GetLength();
		if (!Length)
			return f_Clear();
		mint Position = 0;
		NPrivate::fg_GuardWriter([&] { f_Append(Position, _Text.f_GetEncoding(), _Text.f_GetStr(), Length); }, [this] { fp_OnWriterFailure(); });
		CImp::f_CommitLength(m_pBlock, Position);
		return *this;
	}

	template <typename t_CStrTraits>
	template <TStrTextSource t_CText>
	auto TCStr<t_CStrTraits>::operator+=(t_CText const &_Text) -> TCStr &
	{
		if (!_Text.f_GetStr()[0])
			return *this;
		mint Position = f_GetLength();
		NPrivate::fg_GuardWriter([&] { f_Append(Position, _Text.f_GetEncoding(), _Text.f_GetStr(), _Text.f_GetLength()); }, [this] { fp_OnWriterFailure(); });
		CImp::f_CommitLength(m_pBlock, Position);
		return *this;
	}

	template <typename t_CStr>
	t_CStr fg_TrimRight(t_CStr const &_Source)
	{
		t_CStr Result(_Source);
		Result.f_TrimRight();
		return Result;
	}

	template <typename t_CStr>
	t_CStr fg_TrimLeft(t_CStr const &_Source)
	{
		t_CStr Result(_Source);
		Result.f_TrimLeft();
		return Result;
	}

	template <typename t_CStr>
	t_CStr fg_Trim(t_CStr const &_Source)
	{
		t_CStr Result(_Source);
		Result.f_TrimRight();
		Result.f_TrimLeft();
		return Result;
	}

	template <typename t_CStr>
	t_CStr fg_DropFirstChar(t_CStr const &_Source)
	{
		return _Source.f_Mid(1);
	}

	template <typename t_CStr>
	void fg_SplitFirst(t_CStr &_First, t_CStr &_Rest, typename t_CStr::CUnit const *_pSeparator)
	{
		_First.f_Clear();
		mint Found = fg_StrFind(_Rest.f_GetStr(), _pSeparator);
		if (Found >= 0)
		{
			_First = _Rest.f_Left(Found);
			_Rest = _Rest.f_Mid(Found + mint(std::char_traits<typename t_CStr::CUnit>::length(_pSeparator)));
		}
		else
		{
			_First = std::move(_Rest);
			_Rest.f_Clear();
		}
		_First.f_TrimLeft();
		_First.f_TrimRight();
	}
}
