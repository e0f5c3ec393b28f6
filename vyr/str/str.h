#pragma once
// TCStr: the dynamic string handle, one pointer to a shared counted block (vyr/str/str_block.h); a null
// pointer is the empty text with tag 1. Copies share the block; every write first makes it owned alone.
// Instances: CStr, CWStr, CUStr on the default heap; CStrNonTracked, CWStrNonTracked on the non-tracked heap.
//
// Writing text follows the position protocol (see vyr/str/str_imp_dynamic.h):
//	mint Position = Str.f_GetLength();           // or 0 to replace the text
//	Str.f_Append(Position, EStrEncoding_Utf, pText, nText);
//	Position = Str.f_AppendFill(Position, ' ', 4);
//	Str.f_CommitLength(Position);                // stores the length, trims spare room
// Direct writers reserve, write through f_GetWritable and advance the position themselves.
// A writer that fails (length or memory exception) leaves the text terminated where it stopped; a caller that
// goes on with the string after a failure ends with f_CommitLength(-1), as the operators here do.

#include "vyr/str/str_imp_dynamic.h"

#include <concepts>
#include <type_traits>
#include <utility>

namespace NVyr::NStr
{
	class CMStr;
	template <typename t_CStrTraits>
	class TCStr;

	// Text held elsewhere that reads like a string (the fixed-capacity strings, string references): its units,
	// length and tag. The operators below take it by its tag; bodies in vyr/str/str_ops.h.
	namespace NPrivate
	{
		template <typename t_CType>
		struct TCIsStr : std::false_type
		{
		};
		template <typename t_CStrTraits>
		struct TCIsStr<TCStr<t_CStrTraits>> : std::true_type
		{
		};
	}
	template <typename t_CText>
	concept TStrTextSource = !NPrivate::TCIsStr<t_CText>::value && requires(t_CText const &_Text)
	{
		*_Text.f_GetStr();
		{
			_Text.f_GetLength()
			} -> std::convertible_to<int64_t>;
		{
			_Text.f_GetEncoding()
			} -> std::convertible_to<EStrEncoding>;
	};

	template <typename t_CStrTraits>
	class TCStr
	{
	public:
		using CTraits = t_CStrTraits;
		using CImp = typename t_CStrTraits::CImp;
		using CUnit = typename CImp::CUnit;
		using CBlock = CStrBlock;

		TCStr() noexcept = default;
		TCStr(TCStr const &_Other) noexcept;
		TCStr(TCStr &&_Other) noexcept;
		// Zero-terminated text of the own unit, or of 8-bit units, taken as code points (tag 1);
		// an empty text leaves the handle null.
		TCStr(CUnit const *_pText);
		TCStr(char const *_pText) requires(sizeof(CUnit) != 1)
		{
			fp_AssignText(_pText);
		}
		// 8-bit text with a stated tag.
		TCStr(char const *_pText, EStrEncoding _Tag) requires(sizeof(CUnit) == 1)
		{
			mint Position = 0;
			CImp::fs_AppendEncodedSz8(m_pBlock, Position, _Tag, _pText);
			CImp::f_CommitLength(m_pBlock, Position);
		}
		// Text of another width (16-bit into 8-bit is written as UTF-8).
		template <typename t_CSource>
		requires(!std::is_same_v<t_CSource, char> && !std::is_same_v<t_CSource, CUnit>) explicit TCStr(t_CSource const *_pText)
		{
			fp_AssignText(_pText);
		}
		// Another width or heap: the text is converted by its tag, never shared.
		template <typename t_COtherTraits>
		explicit TCStr(TCStr<t_COtherTraits> const &_Other);
		~TCStr() { CImp::fs_Release(m_pBlock); }

		// Shares the block; safe on itself.
		TCStr &operator=(TCStr const &_Other) noexcept;
		TCStr &operator=(TCStr &&_Other) noexcept;
		template <typename t_COtherTraits>
		TCStr &operator=(TCStr<t_COtherTraits> const &_Other);
		TCStr &operator=(CUnit const *_pText);
		TCStr &operator=(char const *_pText) requires(sizeof(CUnit) != 1)
		{
			fp_AssignText(_pText);
			return *this;
		}

		// An empty source (null, or first unit zero) leaves the string untouched.
		TCStr &operator+=(TCStr const &_Other);
		template <typename t_COtherTraits>
		TCStr &operator+=(TCStr<t_COtherTraits> const &_Other);
		// Its usual case inline, so that a literal's length is known where it is appended.
		[[gnu::always_inline]] TCStr &operator+=(CUnit const *_pText)
		{
			if (m_pBlock && _pText && CImp::f_TryAppendAtEnd(m_pBlock, EStrEncoding_CodePoint, _pText, uint64_t(CImp::fs_Measure(_pText)))) [[likely]]
				return *this;
			return fp_AppendOwnUnits(_pText);
		}
		TCStr &operator+=(char const *_pText) requires(sizeof(CUnit) != 1)
		{
			fp_AppendText(_pText);
			return *this;
		}

		[[nodiscard]] mint f_GetLength() const noexcept { return CImp::f_GetLength(m_pBlock); }
		// The units, terminated; a static empty text for a null handle.
		[[nodiscard]] CUnit const *f_GetStr() const noexcept { return m_pBlock ? CImp::fs_GetUnits(m_pBlock) : &mc_EmptyText; }
		[[nodiscard]] EStrEncoding f_GetEncoding() const noexcept { return EStrEncoding(CImp::fs_GetTag(m_pBlock)); }
		[[nodiscard]] bool f_IsEmpty() const noexcept { return !m_pBlock || !CImp::fs_GetUnits(m_pBlock)[0]; }
		// Unit-by-unit equality with a zero-terminated text; tags play no part.
		[[nodiscard]] bool operator==(CUnit const *_pText) const noexcept;
		TCStr &f_Clear() noexcept;

		// Substrings, buffers and in-place edits; bodies in vyr/str/str_ops.h. Indexes and counts are clamped.
		[[nodiscard]] TCStr f_Left(mint _nUnits) const;
		[[nodiscard]] TCStr f_Mid(mint _Start, mint _Count) const;
		[[nodiscard]] TCStr f_Mid(mint _Start) const;
		[[nodiscard]] CUnit *f_GetBuffer(mint _nUnits);
		void f_Compact();
		void f_AddStr(char const *_pText);
		void f_AppendUtf8(char const *_pText);
		template <typename t_CSource>
		void f_AppendBuffer(t_CSource const *_pBuffer, mint _Count, EStrEncoding _Tag);
		TCStr &f_CutLeft(mint _nUnits);
		TCStr &f_CutMid(mint _Start, mint _Count);
		TCStr &f_CutMid(mint _Start);
		TCStr &f_TrimRight();
		TCStr &f_TrimLeft();
		TCStr &f_Replace(CUnit const *_pFind, CUnit const *_pReplacement);
		// The 8-bit or 16-bit form of a multi-width string; body in vyr/str/mstr.h.
		TCStr &operator=(CMStr const &_Source);
		template <TStrTextSource t_CText>
		explicit TCStr(t_CText const &_Text);
		template <TStrTextSource t_CText>
		TCStr &operator=(t_CText const &_Text);
		template <TStrTextSource t_CText>
		TCStr &operator+=(t_CText const &_Text);

		// Position protocol
		// Owned alone with room for _nUnits units (the terminator's included); returns the capacity.
		mint f_Reserve(mint _nUnits, bool _bDiscard = false) { return mint(CImp::f_Reserve(m_pBlock, uint64_t(_nUnits), _bDiscard)); }
		// The units of a block that f_Reserve made owned alone.
		[[nodiscard]] CUnit *f_GetWritable() noexcept { return CImp::fs_GetUnits(m_pBlock); }
		// Sets the tag of a block that f_Reserve made owned alone (a null handle keeps reading as tag 1).
		void f_SetEncoding(EStrEncoding _Tag) noexcept
		{
			if (m_pBlock)
				m_pBlock->f_SetTag(_Tag);
		}
		// Appends counted text of any width at the position, reconciling the tags, and advances the position. The
		// first text of an empty string gets room for more pieces.
		template <typename t_CSource>
		[[gnu::always_inline]] void f_Append(mint &_Position, EStrEncoding _Tag, t_CSource const *_pText, mint _Count)
		{
			CImp::template fs_AppendEncoded<t_CSource, false, true>(m_pBlock, _Position, _Tag, _pText, _Count);
		}
		// The same for zero-terminated text.
		template <typename t_CSource>
		[[gnu::always_inline]] void f_AppendSz(mint &_Position, EStrEncoding _Tag, t_CSource const *_pText)
		{
			CImp::template fs_AppendEncoded<t_CSource, true, true>(m_pBlock, _Position, _Tag, _pText, 0);
		}
		// Writes _Count copies of a unit at the position; returns the new position.
		mint f_AppendFill(mint _Position, CUnit _Unit, mint _Count) { return CImp::f_AppendFill(m_pBlock, _Position, _Unit, _Count); }
		// Ends a writer: stores the length (-1: measure at the terminator); 0 releases the block.
		void f_CommitLength(mint _Length) { CImp::f_CommitLength(m_pBlock, _Length); }
		EStrEncoding f_ConvertToUtf8(EStrEncoding _Tag) requires(sizeof(CUnit) == 1)
		{
			return EStrEncoding(CImp::fs_ConvertToUtf8(m_pBlock, _Tag));
		}
		EStrEncoding f_ConvertToUtf16(EStrEncoding _Tag) requires(sizeof(CUnit) == 2)
		{
			return EStrEncoding(CImp::fs_ConvertToUtf16(m_pBlock, _Tag));
		}

		// The block itself, for records that read the header in place.
		[[nodiscard]] CBlock *f_GetBlock() const noexcept { return m_pBlock; }
		// The handle as the block operations take it.
		[[nodiscard]] CBlock *&f_GetHandle() noexcept { return m_pBlock; }
		// Takes over one reference of a block (or a block nobody owns).
		[[nodiscard]] static TCStr fs_AdoptBlock(CBlock *_pBlock) noexcept
		{
			TCStr Str;
			Str.m_pBlock = _pBlock;
			return Str;
		}

	private:
		template <typename t_CSource>
		void fp_AssignText(t_CSource const *_pText);
		template <typename t_CSource>
		void fp_AppendText(t_CSource const *_pText);
		// operator+= beyond its usual case.
		[[gnu::noinline]] TCStr &fp_AppendOwnUnits(CUnit const *_pText);
		// Writes the text from _Position on and commits; a failed write leaves the text readable.
		template <typename t_CSource>
		void fp_WriteTextAt(mint _Position, t_CSource const *_pText);
		template <typename t_COtherTraits>
		void fp_AppendStr(mint &_Position, TCStr<t_COtherTraits> const &_Other);
		// After a failed writer the text ends at the last terminator written: measure it there on the next read.
		void fp_OnWriterFailure() noexcept;
		// Text that lies inside the own block must outlive the writer: hold a reference, so that the writer copies.
		[[nodiscard]] bool fp_Overlaps(void const *_pText) const noexcept;

		static constexpr CUnit mc_EmptyText = 0;
		CBlock *m_pBlock = nullptr;
	};

	using CStr = TCStr<CStrTraits_CStr>;
	using CWStr = TCStr<CStrTraits_CWStr>;
	using CUStr = TCStr<CStrTraits_CUStr>;
	using CStrNonTracked = TCStr<CStrTraits_CStrNonTracked>;
	using CWStrNonTracked = TCStr<CStrTraits_CWStrNonTracked>;

	static_assert(sizeof(CStr) == 8 && sizeof(CWStr) == 8 && sizeof(CUStr) == 8);

	// Concatenation into a fresh handle: the left operand first (the result takes its tag), then the right.
	template <typename t_CTraits>
	[[nodiscard]] TCStr<t_CTraits> operator+(TCStr<t_CTraits> const &_Left, TCStr<t_CTraits> const &_Right);
	template <typename t_CTraits, typename t_CUnit>
	[[nodiscard]] TCStr<t_CTraits> operator+(TCStr<t_CTraits> const &_Left, t_CUnit const *_pRight);
	template <typename t_CTraits, typename t_CUnit>
	[[nodiscard]] TCStr<t_CTraits> operator+(t_CUnit const *_pLeft, TCStr<t_CTraits> const &_Right);

	// A 16-bit non-tracked string tagged UTF-16 from a non-tracked 8-bit one.
	[[nodiscard]] CWStrNonTracked fg_ToUtf16(CStrNonTracked const &_Source);

	// Template bodies

	template <typename t_CStrTraits>
	TCStr<t_CStrTraits>::TCStr(TCStr const &_Other) noexcept
		: m_pBlock(_Other.m_pBlock)
	{
		CImp::fs_Acquire(m_pBlock);
	}

	template <typename t_CStrTraits>
	TCStr<t_CStrTraits>::TCStr(TCStr &&_Other) noexcept
		: m_pBlock(std::exchange(_Other.m_pBlock, nullptr))
	{
	}

	template <typename t_CStrTraits>
	TCStr<t_CStrTraits>::TCStr(CUnit const *_pText)
	{
		fp_AssignText(_pText);
	}

	template <typename t_CStrTraits>
	template <typename t_COtherTraits>
	TCStr<t_CStrTraits>::TCStr(TCStr<t_COtherTraits> const &_Other)
	{
		if (_Other.f_IsEmpty())
			return;
		mint Position = 0;
		try
		{
			fp_AppendStr(Position, _Other);
			CImp::f_CommitLength(m_pBlock, Position);
		}
		catch (...)
		{
			CImp::fs_Release(m_pBlock);
			throw;
		}
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::operator=(TCStr const &_Other) noexcept -> TCStr &
	{
		CBlock *pNew = _Other.m_pBlock;
		CImp::fs_Acquire(pNew);
		CImp::fs_Release(m_pBlock);
		m_pBlock = pNew;
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::operator=(TCStr &&_Other) noexcept -> TCStr &
	{
		if (this != &_Other)
		{
			CImp::fs_Release(m_pBlock);
			m_pBlock = std::exchange(_Other.m_pBlock, nullptr);
		}
		return *this;
	}

	template <typename t_CStrTraits>
	template <typename t_COtherTraits>
	auto TCStr<t_CStrTraits>::operator=(TCStr<t_COtherTraits> const &_Other) -> TCStr &
	{
		if (_Other.f_IsEmpty())
			return f_Clear();
		mint Position = 0;
		fp_AppendStr(Position, _Other);
		CImp::f_CommitLength(m_pBlock, Position);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::operator=(CUnit const *_pText) -> TCStr &
	{
		if (fp_Overlaps(_pText))
		{
			TCStr Hold(*this);
			fp_AssignText(_pText);
		}
		else
			fp_AssignText(_pText);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::operator+=(TCStr const &_Other) -> TCStr &
	{
		if (_Other.f_IsEmpty())
			return *this;
		mint Position = f_GetLength();
		if (_Other.m_pBlock == m_pBlock)
		{
			TCStr Hold(_Other); // appending a string to itself: the writer then copies the block first
			fp_AppendStr(Position, Hold);
		}
		else
			fp_AppendStr(Position, _Other);
		CImp::f_CommitLength(m_pBlock, Position);
		return *this;
	}

	template <typename t_CStrTraits>
	template <typename t_COtherTraits>
	auto TCStr<t_CStrTraits>::operator+=(TCStr<t_COtherTraits> const &_Other) -> TCStr &
	{
		if (_Other.f_IsEmpty())
			return *this;
		mint Position = f_GetLength();
		fp_AppendStr(Position, _Other);
		CImp::f_CommitLength(m_pBlock, Position);
		return *this;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::fp_AppendOwnUnits(CUnit const *_pText) -> TCStr &
	{
		if (fp_Overlaps(_pText))
		{
			TCStr Hold(*this);
			fp_AppendText(_pText);
		}
		else
			fp_AppendText(_pText);
		return *this;
	}

	template <typename t_CStrTraits>
	bool TCStr<t_CStrTraits>::operator==(CUnit const *_pText) const noexcept
	{
		CUnit const *pOwn = f_GetStr();
		if (!_pText)
			return !*pOwn;
		while (*pOwn && *pOwn == *_pText)
			++pOwn, ++_pText;
		return *pOwn == *_pText;
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::f_Clear() noexcept -> TCStr &
	{
		CImp::fs_Release(std::exchange(m_pBlock, nullptr));
		return *this;
	}

	template <typename t_CStrTraits>
	template <typename t_CSource>
	void TCStr<t_CStrTraits>::fp_AssignText(t_CSource const *_pText)
	{
		if (!_pText || !*_pText)
		{
			f_Clear();
			return;
		}
		fp_WriteTextAt(0, _pText);
	}

	template <typename t_CStrTraits>
	template <typename t_CSource>
	void TCStr<t_CStrTraits>::fp_AppendText(t_CSource const *_pText)
	{
		if (!_pText || !*_pText)
			return;
		fp_WriteTextAt(f_GetLength(), _pText);
	}

	template <typename t_CStrTraits>
	template <typename t_CSource>
	void TCStr<t_CStrTraits>::fp_WriteTextAt(mint _Position, t_CSource const *_pText)
	{
		try
		{
			// One text: a block of its size.
			CImp::template fs_AppendEncoded<t_CSource, true>(m_pBlock, _Position, EStrEncoding_CodePoint, _pText, 0);
		}
		catch (...)
		{
			fp_OnWriterFailure();
			throw;
		}
		CImp::f_CommitLength(m_pBlock, _Position);
	}

	template <typename t_CStrTraits>
	template <typename t_COtherTraits>
	void TCStr<t_CStrTraits>::fp_AppendStr(mint &_Position, TCStr<t_COtherTraits> const &_Other)
	{
		try
		{
			CImp::template fs_AppendEncoded<typename TCStr<t_COtherTraits>::CUnit, false>(
				m_pBlock, _Position, _Other.f_GetEncoding(), _Other.f_GetStr(), _Other.f_GetLength());
		}
		catch (...)
		{
			fp_OnWriterFailure();
			throw;
		}
	}

	template <typename t_CStrTraits>
	void TCStr<t_CStrTraits>::fp_OnWriterFailure() noexcept
	{
		if (m_pBlock && m_pBlock->f_IsOwnedAlone())
			m_pBlock->f_SetLength(CStrBlock::mc_NotMeasured);
	}

	template <typename t_CStrTraits>
	bool TCStr<t_CStrTraits>::fp_Overlaps(void const *_pText) const noexcept
	{
		if (!m_pBlock)
			return false;
		auto const *pBegin = reinterpret_cast<uint8_t const *>(m_pBlock);
		auto const *pEnd = pBegin + sizeof(CBlock) + m_pBlock->f_GetCapacity() * sizeof(CUnit);
		return std::less_equal<>()(pBegin, _pText) && std::less<>()(_pText, pEnd);
	}

	template <typename t_CTraits>
	TCStr<t_CTraits> operator+(TCStr<t_CTraits> const &_Left, TCStr<t_CTraits> const &_Right)
	{
		// Sized by the text as it comes, without the room f_Append gives a first piece.
		using CImp = typename TCStr<t_CTraits>::CImp;
		using CUnit = typename TCStr<t_CTraits>::CUnit;
		TCStr<t_CTraits> Result;
		mint Position = 0;
		CImp::template fs_AppendEncoded<CUnit, false>(Result.f_GetHandle(), Position, _Left.f_GetEncoding(), _Left.f_GetStr(), _Left.f_GetLength());
		CImp::template fs_AppendEncoded<CUnit, false>(Result.f_GetHandle(), Position, _Right.f_GetEncoding(), _Right.f_GetStr(), _Right.f_GetLength());
		Result.f_CommitLength(Position);
		return Result;
	}

	template <typename t_CTraits, typename t_CUnit>
	TCStr<t_CTraits> operator+(TCStr<t_CTraits> const &_Left, t_CUnit const *_pRight)
	{
		// Sized by the text as it comes, without the room f_Append gives a first piece.
		using CImp = typename TCStr<t_CTraits>::CImp;
		using CUnit = typename TCStr<t_CTraits>::CUnit;
		TCStr<t_CTraits> Result;
		mint Position = 0;
		CImp::template fs_AppendEncoded<CUnit, false>(Result.f_GetHandle(), Position, _Left.f_GetEncoding(), _Left.f_GetStr(), _Left.f_GetLength());
		if (_pRight)
			CImp::template fs_AppendEncoded<t_CUnit, true>(Result.f_GetHandle(), Position, EStrEncoding_CodePoint, _pRight, 0);
		Result.f_CommitLength(Position);
		return Result;
	}

	template <typename t_CTraits, typename t_CUnit>
	TCStr<t_CTraits> operator+(t_CUnit const *_pLeft, TCStr<t_CTraits> const &_Right)
	{
		// Sized by the text as it comes, without the room f_Append gives a first piece.
		using CImp = typename TCStr<t_CTraits>::CImp;
		using CUnit = typename TCStr<t_CTraits>::CUnit;
		TCStr<t_CTraits> Result;
		mint Position = 0;
		if (_pLeft)
			CImp::template fs_AppendEncoded<t_CUnit, true>(Result.f_GetHandle(), Position, EStrEncoding_CodePoint, _pLeft, 0);
		CImp::template fs_AppendEncoded<CUnit, false>(Result.f_GetHandle(), Position, _Right.f_GetEncoding(), _Right.f_GetStr(), _Right.f_GetLength());
		Result.f_CommitLength(Position);
		return Result;
	}

	inline CWStrNonTracked fg_ToUtf16(CStrNonTracked const &_Source)
	{
		CWStrNonTracked Result(_Source);
		if (Result.f_GetEncoding() != EStrEncoding_Utf)
			Result.f_ConvertToUtf16(EStrEncoding_Utf);
		return Result;
	}
}

#include "vyr/str/system_decode_ansi_str.h"
#include "vyr/str/str_ops.h"
