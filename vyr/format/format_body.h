/*
 * Keeps each added argument as a small holder object plus one slot word, and renders a format text
 * by passing placeholders on to those holders. A slot word is the holder's address with the
 * mc_Slot flags in its two low bits, so the address has to be masked out before use. Holders and
 * slots run out of built-in space separately, each with its own fallback to the heap. While
 * rendering, the output length travels in a local variable and reaches the output through
 * fs_Commit at the end. Placeholders and "*" codes share m_NextArg, so the order in which they are
 * evaluated decides which argument each one takes.
 */
#pragma once
// Member bodies of TCFormat (vyr/format/format.h): argument slots and arena, the renderer and the append form.

#include "vyr/format/format.h"
#include "vyr/format/format_place.h"

namespace NVyr::NStr
{
	template <typename t_CTraits>
	void TCFormat<t_CTraits>::fp_Destroy() noexcept
	{
		// When no slot carries a flag the walk is skipped, and only the spill block is left to
		// free.
		for (uint64_t i = 0; i < m_ArgCount && m_SlotFlags; ++i)
		{
			uint64_t Slot = m_pArgs[i];
			auto *pHolder = reinterpret_cast<CHolder *>(Slot & ~uint64_t(3));
			if (!pHolder)
				continue;
			// f_Destroy works on the holder's memory, so it has to come before the free. The two
			// flags are independent: an arena holder may need the first step without the second.
			if (Slot & mc_SlotDestroy)
				pHolder->f_Destroy();
			if (Slot & mc_SlotHeap)
				CAllocator::fs_Free(pHolder);
		}
		// Freed last, because m_pArgs points into this block once arguments have spilled.
		if (m_pSpillArgs)
			CAllocator::fs_Free(std::exchange(m_pSpillArgs, nullptr));
	}

	template <typename t_CTraits>
	void TCFormat<t_CTraits>::f_PushArg(CHolder *_pHolder, uint64_t _Flags)
	{
		uint64_t Slot = reinterpret_cast<uint64_t>(_pHolder) | (_Flags & 3);
		// Merged before fp_GrowSpill can throw. A flag left behind by a failed add only makes the
		// destructor walk the slots, where each word's own bits still decide.
		m_SlotFlags |= uint32_t(_Flags & 3);
		if (m_ArgCount < mc_nInlineArgs) [[likely]]
		{
			m_InlineArgs[m_ArgCount++] = Slot;
			return;
		}
		// The 17th argument finds no spill block, so the capacity reads as 0 and growth follows: 2
		// * 16 gives 32 slots in a block of 34 words. The next growth comes at the 33rd argument.
		uint64_t Capacity = m_pSpillArgs ? m_pSpillArgs[0] : 0;
		if (m_ArgCount >= Capacity)
			fp_GrowSpill();
		m_pArgs[m_ArgCount++] = Slot;
	}

	template <typename t_CTraits>
	void TCFormat<t_CTraits>::fp_GrowSpill()
	{
		// Spill block: {capacity, length, slots}; it starts with the 16 inline slots and doubles.
		uint64_t NewCapacity = 2 * m_ArgCount;
		// Keeps the byte count below, (NewCapacity + 2) * 8, from overflowing 64 bits.
		if (NewCapacity >= (uint64_t(1) << 61) - 4)
			DVyrThrow(NException::CExceptionMemory, "Out of memory trying to allocate objects in vector");
		size_t Size = size_t(NewCapacity + 2) * sizeof(uint64_t);
		auto *pNew = static_cast<uint64_t *>(CAllocator::fs_Alloc(Size));
		pNew[0] = NewCapacity;
		pNew[1] = NewCapacity;
		// m_pArgs is the inline array on the first growth and the old spill block later, so the
		// copy has to finish before that block is freed. Members change only after the allocation
		// has succeeded.
		std::memcpy(pNew + 2, m_pArgs, size_t(m_ArgCount) * sizeof(uint64_t));
		if (m_pSpillArgs)
			CAllocator::fs_Free(m_pSpillArgs);
		m_pSpillArgs = pNew;
		m_pArgs = pNew + 2;
	}

	template <typename t_CTraits>
	template <typename t_CHolder, typename t_CInit>
	void TCFormat<t_CTraits>::fp_AddHolder(uint64_t _Flags, t_CInit const &_Init)
	{
		// The arena is handed out in whole words aligned to 8 bytes, which also leaves the low
		// address bits free for the slot flags.
		static_assert(sizeof(t_CHolder) % sizeof(uint64_t) == 0 && alignof(t_CHolder) <= alignof(uint64_t));
		constexpr uint32_t c_nWords = sizeof(t_CHolder) / sizeof(uint64_t);
		// The usual argument: room in the arena and an inline slot, where nothing can throw.
		if constexpr (std::is_nothrow_constructible_v<t_CHolder, t_CInit const &>)
		{
			// Sixteen C-string holders of four words fill the 64 arena words exactly; sixteen
			// three-word holders use 48.
			if (m_ArenaUsed + c_nWords <= mc_nArenaWords && m_ArgCount < mc_nInlineArgs) [[likely]]
			{
				auto *pHolder = new (m_Arena + m_ArenaUsed) t_CHolder(_Init);
				m_ArenaUsed += c_nWords;
				m_SlotFlags |= uint32_t(_Flags & 3);
				m_InlineArgs[m_ArgCount++] = reinterpret_cast<uint64_t>(pHolder) | (_Flags & 3);
				return;
			}
		}
		fp_AddHolderSlow<t_CHolder>(_Flags, _Init);
	}

	template <typename t_CTraits>
	template <typename t_CHolder, typename t_CInit>
	void TCFormat<t_CTraits>::fp_AddHolderSlow(uint64_t _Flags, t_CInit const &_Init)
	{
		constexpr uint32_t c_nWords = sizeof(t_CHolder) / sizeof(uint64_t);
		void *pMemory;
		// The arena can still have room when the inline slots are used up: a 17th three-word
		// holder takes words 48 to 50 and only its slot spills. With three-word holders alone, the
		// 22nd is the first to go to the heap, as 63 + 3 exceeds 64.
		if (m_ArenaUsed + c_nWords <= mc_nArenaWords)
		{
			pMemory = m_Arena + m_ArenaUsed;
			m_ArenaUsed += c_nWords;
		}
		else
		{
			size_t Size = sizeof(t_CHolder);
			pMemory = CAllocator::fs_Alloc(Size);
			_Flags |= mc_SlotHeap;
		}
		auto *pHolder = new (pMemory) t_CHolder(_Init);
		// Until its slot is stored, the destructor cannot find the holder, so a failed push has to
		// be undone here. Arena words already taken stay used.
		try
		{
			f_PushArg(pHolder, _Flags);
		}
		catch (...)
		{
			if (_Flags & mc_SlotDestroy)
				pHolder->f_Destroy();
			if (_Flags & mc_SlotHeap)
				CAllocator::fs_Free(pMemory);
			throw;
		}
	}

	template <typename t_CTraits>
	template <typename t_CArg>
	requires CStrFormatBorrowable<t_CArg>
	auto TCFormat<t_CTraits>::f_AddArg(t_CArg &&_Arg) -> TCFormat &
	{
		using CArg = std::remove_cvref_t<t_CArg>;
		if constexpr (std::is_array_v<CArg>)
		{
			using CChar = std::remove_cv_t<std::remove_extent_t<CArg>>;
			static_assert(CStrFormatCharUnit<CChar>, "arrays are formatted as zero-terminated texts of char, char16_t or char32_t");
			// A buffer may hold a shorter text than its size; a literal is measured the same way.
			mint Length = 0;
			// The bound is tested before the unit, so an array without a terminator is not read
			// past its end. A char[16] holding "abc" gives 3.
			while (Length < mint(std::extent_v<CArg>) && _Arg[Length])
				++Length;
			fp_AddHolder<TCStrFormatType<TCFormat, CChar const *>>(0, std::pair<CChar const *, mint>(_Arg, Length));
		}
		else if constexpr (std::is_pointer_v<CArg> && CStrFormatCharUnit<std::remove_cv_t<std::remove_pointer_t<CArg>>>)
		{
			using CChar = std::remove_cv_t<std::remove_pointer_t<CArg>>;
			mint Length = 0;
			// A null pointer is accepted and passed to the holder with length 0.
			if (_Arg)
				while (_Arg[Length])
					++Length;
			fp_AddHolder<TCStrFormatType<TCFormat, CChar const *>>(0, std::pair<CChar const *, mint>(_Arg, Length));
		}
		else if constexpr (std::is_same_v<CArg, CStrFormatUInt64ByValue>)
			fp_AddHolder<TCStrFormatType<TCFormat, CStrFormatUInt64ByValue>>(mc_SlotDestroy, _Arg.m_Value);
		else
			fp_AddHolder<TCStrFormatType<TCFormat, CArg>>(0, &_Arg);
		return *this;
	}

	template <typename t_CTraits>
	auto TCFormat<t_CTraits>::f_GetStr() -> COutput
	{
		COutput Result;
		// Starting again at 0 lets the same object be rendered repeatedly with the same result for
		// "{}".
		m_NextArg = 0;
		f_Format(m_pFormat, m_FormatEncoding, Result);
		return Result;
	}

	template <typename t_CTraits>
	auto TCFormat<t_CTraits>::f_RenderInto(COutput &_Output) -> COutput &
	{
		m_NextArg = 0;
		try
		{
			f_Format(m_pFormat, m_FormatEncoding, _Output);
		}
		catch (...)
		{
			// An exception skips fs_Commit, so the output is cleared instead of being left half
			// written.
			_Output.f_Clear();
			throw;
		}
		return _Output;
	}

	template <typename t_CTraits>
	void TCFormat<t_CTraits>::f_Format(CUnit const *_pFormat, uint32_t _Tag, COutput &_Output)
	{
		mint Length = COutputPolicy::fs_Begin(_Output, _Tag);
		if (_pFormat)
		{
			// A text that is one placeholder without codes (a value as text) goes straight to its holder: the
			// renderer would find no literal run and the output's room for one already there.
			bool bHasRoom = true;
			if constexpr (COutputPolicy::mc_bFixed)
				bHasRoom = COutputPolicy::mc_MaxLength > 0;
			// Each unit is tested before the next is read, so a shorter text is never read past
			// its terminator. A fixed output without capacity takes the renderer, which stops
			// before fetching an argument.
			if (_pFormat[0] == CUnit('{') && _pFormat[1] == CUnit('}') && _pFormat[2] == 0 && bHasRoom)
			{
				// A dynamic output's set-up and commit are larger than the step itself: inline it there.
				if constexpr (COutputPolicy::mc_bFixed)
					Length = fp_FormatLone(_pFormat, _Output, Length);
				else
					Length = fp_FormatLoneInline(_pFormat, _Output, Length);
			}
			else
				Length = fp_Render(_pFormat, _Output, Length);
		}
		COutputPolicy::fs_Commit(_Output, Length);
	}

	template <typename t_CTraits>
	mint TCFormat<t_CTraits>::fp_FormatLone(CUnit const *_pFormat, COutput &_Output, mint _Length)
	{
		return fp_FormatLoneInline(_pFormat, _Output, _Length);
	}

	template <typename t_CTraits>
	mint TCFormat<t_CTraits>::fp_FormatLoneInline(CUnit const *_pFormat, COutput &_Output, mint _Length)
	{
		CSpec Spec;
		Spec.m_pText = _pFormat + 1;
		Spec.m_nCodes = 0;
		fp_FormatArg(m_NextArg++, _Output, _Length, Spec);
		return _Length;
	}

	// Appends without resetting m_NextArg, so "{}" continues from wherever the index stands. A
	// null text leaves the output untouched.
	template <typename t_CTraits>
	void TCFormat<t_CTraits>::f_FormatAppend(CUnit const *_pFormat, uint32_t _Tag, COutput &_Output)
	{
		static_assert(!COutputPolicy::mc_bFixed, "the append form is for dynamic outputs");
		if (!_pFormat)
			return;
		uint32_t Text = _Tag & 3;
		uint32_t Own = _Output.f_GetEncoding();
		bool bEmpty = _Output.f_IsEmpty();
		// Unspecified text, or an unspecified output, is rendered unit for unit and keeps the output's tag.
		if constexpr (sizeof(CUnit) <= 2)
		{
			if (!bEmpty && Text != Own && Text != EStrEncoding_Unspecified && Own != EStrEncoding_Unspecified)
			{
				auto fRaise = [](COutput &_Str, uint32_t _Target) {
					if constexpr (sizeof(CUnit) == 1)
						_Str.f_ConvertToUtf8(EStrEncoding(_Target));
					else
						_Str.f_ConvertToUtf16(EStrEncoding(_Target));
				};
				// Conversion goes towards the higher tag only: a lower output is raised first, and
				// the format text is converted only if the tags still differ.
				if (Text > Own)
				{
					fRaise(_Output, Text);
					Own = _Output.f_GetEncoding();
				}
				if (Text != Own)
				{
					// The format text itself is brought into the output's encoding and rendered from the copy.
					COutput Converted;
					mint Position = 0;
					Converted.f_AppendSz(Position, EStrEncoding(Text), _pFormat);
					Converted.f_CommitLength(Position);
					if (Converted.f_GetEncoding() != Own)
						fRaise(Converted, Own);
					// The nested call sees equal tags, so it goes no deeper, and Converted
					// outlives it. If the tags still differ, the original text is rendered unit
					// for unit and the output keeps its tag.
					if (Converted.f_GetEncoding() == Own)
						return f_FormatAppend(Converted.f_GetStr(), Own, _Output);
				}
			}
		}
		mint Length = _Output.f_GetLength();
		_Output.f_Reserve(Length + 33);
		if (bEmpty || (Text == Own && Text != EStrEncoding_Unspecified))
			_Output.f_SetEncoding(EStrEncoding(bEmpty ? Text : Own));
		Length = fp_Render(_pFormat, _Output, Length);
		COutputPolicy::fs_Commit(_Output, Length);
	}

	template <typename t_CTraits>
	void TCFormat<t_CTraits>::fs_AppendText(COutput &_Output, mint &_Length, char const *_pText, mint _MaxCount)
	{
		for (mint i = 0; i < _MaxCount && _pText[i]; ++i)
			COutputPolicy::fs_PutUnit(_Output, _Length, CUnit(static_cast<unsigned char>(_pText[i])));
	}

	template <typename t_CTraits>
	void TCFormat<t_CTraits>::fs_WriteUnknownSpec(CSpecCode const &_Code, COutput &_Output, mint &_Length)
	{
		fs_AppendText(_Output, _Length, "| format specifier unknown (");
		// A zero letter is left out, so a one-letter code shows just that letter between the
		// parentheses.
		if (_Code.m_Letter0)
			COutputPolicy::fs_PutUnit(_Output, _Length, CUnit(_Code.m_Letter0));
		if (_Code.m_Letter1)
			COutputPolicy::fs_PutUnit(_Output, _Length, CUnit(_Code.m_Letter1));
		fs_AppendText(_Output, _Length, ") |");
	}

	template <typename t_CTraits>
	mint TCFormat<t_CTraits>::fsp_GetSpecReference(CUnit const *_pCursor, TCFormat &_Format, mint _Default)
	{
		auto fIsDigit = [](CUnit _Unit) { return _Unit >= CUnit('0') && _Unit <= CUnit('9'); };
		mint Index;
		if (fIsDigit(*_pCursor))
			Index = mint(fg_ParseDigits<uint64_t>(_pCursor));
		else
			Index = _Format.m_NextArg++;
		CHolder *pHolder = _Format.f_GetHolder(Index);
		return pHolder ? pHolder->f_GetInt() : _Default;
	}

	template <typename t_CTraits>
	void TCFormat<t_CTraits>::fp_FormatArg(mint _Index, COutput &_Output, mint &_Length, CSpec const &_Spec)
	{
		CHolder *pHolder = f_GetHolder(_Index);
		if (!pHolder) [[unlikely]]
			return fs_AppendText(_Output, _Length, "###format var out of range###");
		pHolder->f_Format(_Output, _Length, _Spec, *this);
	}

	template <typename t_CTraits>
	mint TCFormat<t_CTraits>::fp_Render(CUnit const *_pFormat, COutput &_Output, mint _Length)
	{
		auto fIsDigit = [](CUnit _Unit) { return _Unit >= CUnit('0') && _Unit <= CUnit('9'); };
		auto fSkipIndexTail = [](CUnit const *&_pCursor) {
			while (*_pCursor == CUnit(' '))
				++_pCursor;
			if (*_pCursor == CUnit(','))
				++_pCursor;
		};
		CUnit const *pCursor = _pFormat;
		mint Length = _Length;
		CSpec Spec;
		while (*pCursor)
		{
			// Literal run: stops at "{", at the end, or where the output has no more room. Runs between
			// placeholders are often a separator or two: up to three units are looked at here, a longer run
			// goes to the library.
			constexpr mint c_nInline = 3;
			mint nRun = 0;
			while (nRun < c_nInline && pCursor[nRun] && pCursor[nRun] != CUnit('{'))
				++nRun;
			if (nRun == c_nInline)
			{
				// strchrnul returns the terminator when there is no "{", so the difference is the
				// run length either way. For "Client {}" it adds 4 to the 3 units already checked,
				// giving 7.
				if constexpr (sizeof(CUnit) == 1)
					nRun += ::strchrnul(pCursor + c_nInline, '{') - (pCursor + c_nInline);
				else
				{
					while (pCursor[nRun] && pCursor[nRun] != CUnit('{'))
						++nRun;
				}
			}
			// A dynamic output grows once for the whole run.
			mint Room;
			CUnit *pUnits = COutputPolicy::fs_GetRoom(_Output, Length, nRun, Room);
			// Reached even for an empty run, so a full output stops before the next placeholder
			// and takes no argument for it.
			if (Room <= 0)
				break;
			mint nCopied = nRun < Room ? nRun : Room;
			fg_CopyFormatUnits(pUnits, Length, pCursor, nCopied);
			pCursor += nCopied;
			// After a shortened copy the cursor stands inside the run, never on "{"; the next pass
			// then finds whether any room is left.
			if (*pCursor != CUnit('{'))
				continue;

			CUnit Unit = *++pCursor;
			if (Unit == CUnit('{'))
			{
				COutputPolicy::fs_PutUnit(_Output, Length, CUnit('{'));
				++pCursor;
				continue;
			}
			if (Unit == 0)
				break;
			CUnit const *pEnd;
			if (Unit == CUnit('\n'))
			{
				COutputPolicy::fs_PutUnit(_Output, Length, CUnit('\r'));
				COutputPolicy::fs_PutUnit(_Output, Length, CUnit('\n'));
				pEnd = pCursor;
				// Anything between the line feed and the closing "}" is dropped.
				while (*pEnd && *pEnd != CUnit('}'))
					++pEnd;
			}
			else if (fIsDigit(Unit))
			{
				mint Index = mint(fg_ParseDigits<uint64_t>(pCursor)); // wraps like the 64-bit index it becomes
				fSkipIndexTail(pCursor);
				// Read before the argument is looked up, so the cursor can move past the
				// placeholder even when only an error text is written.
				pEnd = fg_ReadFormatSpec(pCursor, Spec);
				// Unsigned digits get here only by wrapping: 18446744073709535292 is 2^64 - 16324.
				// Other negative results fail the range check in f_GetHolder.
				if (Index == -16324)
					fs_AppendText(_Output, Length, "###format var parse error###");
				else
					fp_FormatArg(Index, _Output, Length, Spec);
			}
			else if (Unit == CUnit('*'))
			{
				++pCursor;
				int32_t Reference = -1;
				if (fIsDigit(*pCursor))
					Reference = int32_t(fg_ParseDigits<uint32_t>(pCursor)); // wraps like the 32-bit value it becomes
				fSkipIndexTail(pCursor);
				pEnd = fg_ReadFormatSpec(pCursor, Spec);
				// No digits, or digits that wrap to a negative value such as 4294967295, select
				// the next argument as the reference.
				mint ReferenceIndex = Reference < 0 ? m_NextArg++ : mint(Reference);
				CHolder *pReference = f_GetHolder(ReferenceIndex);
				if (!pReference)
					fs_AppendText(_Output, Length, "###format var out of range###");
				else
				{
					mint Index = pReference->f_GetInt();
					// A negative held value also means the next argument. With arguments 2, "x",
					// "y", the text "{*}{}" reads index 2 from argument 0 and writes "y", then
					// "x"; if argument 0 held -1, it would write "x", then "y".
					if (Index < 0)
						Index = m_NextArg++;
					fp_FormatArg(Index, _Output, Length, Spec);
				}
			}
			else
			{
				pEnd = fg_ReadFormatSpec(pCursor, Spec);
				fp_FormatArg(m_NextArg++, _Output, Length, Spec);
			}

			// Past the placeholder's "}"; without one the text ends here.
			if (!*pEnd)
				break;
			pCursor = pEnd + 1;
		}
		return Length;
	}
}
