#pragma once
// Text argument holders: dynamic strings of any width and heap, fixed strings, 16-bit string references and
// zero-terminated texts, into every output. Codes: the shared ones and "cu", "cl", "cc", "cd" (case of texts
// in the system code page or in code points; UTF-8 and unspecified texts are never case-converted).
// Included by vyr/format/format.h.

#include "vyr/format/format.h"
#include "vyr/format/format_place.h"
#include "vyr/format/str_to_number.h"
#include "vyr/str/fixed_str.h"
#include "vyr/str/mstr.h"

#include <charconv>
#include <type_traits>

namespace NVyr::NStr
{
	// Case converters: write at most _Count units, stop early at a zero unit, terminate. Units of 16-bit
	// sources are tested whole and stored as their low byte in 8-bit destinations.
	template <typename t_CDest, typename t_CSource>
	void fg_CopyToUpper(t_CDest *_pDest, t_CSource const *_pSource, mint _Count) noexcept;
	template <typename t_CDest, typename t_CSource>
	void fg_CopyToLower(t_CDest *_pDest, t_CSource const *_pSource, mint _Count) noexcept;

	// A text argument's value as a number, read by the library's readers (every text a holder reads is
	// zero-terminated): the integer leniently, up to the first unit that is no digit; 0 without digits.
	template <typename t_CUnit>
	[[nodiscard]] mint fg_FormatTextToInt(t_CUnit const *_pText) noexcept
	{
		return fg_ParseInt(_pText, mint(0), nullptr, true);
	}
	template <typename t_CUnit>
	[[nodiscard]] double fg_FormatTextToDouble(t_CUnit const *_pText) noexcept
	{
		double Value;
		return *fg_StrToDouble(&Value, _pText, 0.0);
	}

	// A text as a holder reads it.
	template <typename t_CUnit>
	struct TCStrFormatTextView
	{
		t_CUnit const *m_pText;
		mint m_Length;
		uint32_t m_Tag;
	};

	// How a holder reads each string type; an empty text reads as tag 1.
	template <typename t_CValue>
	struct TCStrFormatTextSource;

	template <typename t_CStrTraits>
	struct TCStrFormatTextSource<TCStr<t_CStrTraits>>
	{
		using CUnit = typename TCStr<t_CStrTraits>::CUnit;
		static TCStrFormatTextView<CUnit> fs_Get(TCStr<t_CStrTraits> const &_Str) noexcept
		{
			mint Length = _Str.f_GetLength();
			return {_Str.f_GetStr(), Length, Length ? uint32_t(_Str.f_GetEncoding()) : uint32_t(EStrEncoding_CodePoint)};
		}
	};

	template <typename t_CCharTraits, size_t t_Size>
	struct TCStrFormatTextSource<TCStrImp_Fixed<t_CCharTraits, t_Size>>
	{
		using CUnit = typename TCStrImp_Fixed<t_CCharTraits, t_Size>::CUnit;
		static TCStrFormatTextView<CUnit> fs_Get(TCStrImp_Fixed<t_CCharTraits, t_Size> const &_Str) noexcept
		{
			mint Length = _Str.f_GetLength();
			return {_Str.f_GetStr(), Length, Length ? uint32_t(_Str.f_GetEncoding()) : uint32_t(EStrEncoding_CodePoint)};
		}
	};

	template <>
	struct TCStrFormatTextSource<CWStrRef>
	{
		using CUnit = char16_t;
		static TCStrFormatTextView<CUnit> fs_Get(CWStrRef const &_Str) noexcept
		{
			mint Length = _Str.f_GetLength();
			return {_Str.f_GetStr(), Length, Length ? uint32_t(_Str.f_GetEncoding()) : uint32_t(EStrEncoding_CodePoint)};
		}
	};

	template <typename t_CValue>
	concept CStrFormatText = requires
	{
		typename TCStrFormatTextSource<t_CValue>::CUnit;
	};

	// Reads the text codes and writes the text.
	template <typename t_CFormat, typename t_CSource>
	void fg_FormatText(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format,
		t_CSource const *_pText, mint _Count, uint32_t _Tag)
	{
		using CUnit = typename t_CFormat::CUnit;
		using CPolicy = typename t_CFormat::COutputPolicy;
		enum ECase : uint32_t
		{
			ECase_None,
			ECase_Upper,
			ECase_Lower,
			ECase_FirstUpper,
			ECase_FirstLower
		};
		// Without codes the text goes in as it stands: plain placement of no width and no limit.
		if (!_Spec.m_nCodes) [[likely]]
			return fg_AppendFormatText<CPolicy>(_Output, _Length, _pText, _Count, _Tag);
		typename t_CFormat::COptions Options;
		uint32_t Case = ECase_None;
		fg_ParseFormatSpec(_Spec, [&](typename t_CFormat::CSpecCode const &_Code) {
			if (fg_ApplyCommonSpecCode(_Code, Options, _Format))
				return;
			switch (fg_SpecKey(_Code))
			{
			case fg_SpecKey('C', 'U'):
				Case = ECase_Upper;
				return;
			case fg_SpecKey('C', 'L'):
				Case = ECase_Lower;
				return;
			case fg_SpecKey('C', 'C'):
				Case = ECase_FirstUpper;
				return;
			case fg_SpecKey('C', 'D'):
				Case = ECase_FirstLower;
				return;
			default:
				t_CFormat::fs_WriteUnknownSpec(_Code, _Output, _Length);
			}
		});

		if (Case == ECase_None || _Count <= 0 || (_Tag != EStrEncoding_System && _Tag != EStrEncoding_CodePoint))
			return fg_PlaceFormatText<CPolicy>(_Output, _Length, Options, _pText, _Count, _Tag);

		// The converted copy has the narrower of the two widths: a 16-bit text into an 8-bit output keeps the
		// low byte of each unit. Short texts are converted on the stack.
		using CConverted = std::conditional_t<(sizeof(t_CSource) < sizeof(CUnit)), t_CSource, CUnit>;
		constexpr mint c_StackUnits = 512;
		CConverted StackBuffer[c_StackUnits];
		CConverted *pBuffer = StackBuffer;
		struct CHeapBuffer
		{
			void *m_pBlock = nullptr;
			~CHeapBuffer()
			{
				if (m_pBlock)
					t_CFormat::CAllocator::fs_Free(m_pBlock);
			}
		} HeapBuffer;
		if (_Count + 1 >= c_StackUnits)
		{
			size_t Size = size_t(_Count + 1) * sizeof(CConverted);
			HeapBuffer.m_pBlock = t_CFormat::CAllocator::fs_Alloc(Size);
			pBuffer = static_cast<CConverted *>(HeapBuffer.m_pBlock);
		}
		switch (Case)
		{
		case ECase_Upper:
			fg_CopyToUpper(pBuffer, _pText, _Count);
			break;
		case ECase_Lower:
			fg_CopyToLower(pBuffer, _pText, _Count);
			break;
		default:
			// The first unit converted, the rest copied (through the same narrowing).
			if (Case == ECase_FirstUpper)
				fg_CopyToUpper(pBuffer, _pText, 1);
			else
				fg_CopyToLower(pBuffer, _pText, 1);
			for (mint i = 1; i < _Count; ++i)
				pBuffer[i] = CConverted(_pText[i]);
			break;
		}
		// Units after an embedded zero are left zero.
		mint Converted = 0;
		while (Converted < _Count && pBuffer[Converted])
			++Converted;
		for (mint i = Converted; i < _Count && (Case == ECase_Upper || Case == ECase_Lower); ++i)
			pBuffer[i] = 0;
		fg_PlaceFormatText<CPolicy>(_Output, _Length, Options, pBuffer, _Count, _Tag);
	}

	// The value slots of texts, shared by every output.
	template <typename t_CUnit>
	struct TCStrFormatTextValue
	{
		static void fs_Accept(TCStrFormatTextView<t_CUnit> const &_View, CStrFormatTypeVisitor &_Visitor)
		{
			if constexpr (sizeof(t_CUnit) == 1)
				_Visitor.f_OnStr(_View.m_pText, EStrEncoding(_View.m_Tag));
			else
			{
				CStr Converted;
				mint Position = 0;
				Converted.f_Append(Position, EStrEncoding(_View.m_Tag), _View.m_pText, _View.m_Length);
				Converted.f_CommitLength(Position);
				_Visitor.f_OnStr(Converted.f_GetStr(), Converted.f_GetEncoding());
			}
		}
	};

	template <typename t_CFormat, typename t_CValue>
	requires CStrFormatText<t_CValue>
	class TCStrFormatType<t_CFormat, t_CValue> final : public TICStrFormatType<t_CFormat>
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;
		using CSource = TCStrFormatTextSource<t_CValue>;
		using CValue = TCStrFormatTextValue<typename CSource::CUnit>;

		explicit TCStrFormatType(t_CValue const *_pValue) noexcept
			: m_pValue(_pValue)
		{
		}

		void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) override
		{
			auto View = CSource::fs_Get(*m_pValue);
			fg_FormatText(_Output, _Length, _Spec, _Format, View.m_pText, View.m_Length, View.m_Tag);
		}
		mint f_GetInt() override
		{
			auto View = CSource::fs_Get(*m_pValue);
			return fg_FormatTextToInt(View.m_pText);
		}
		double *f_GetDouble(double *_pValue) override
		{
			auto View = CSource::fs_Get(*m_pValue);
			*_pValue = fg_FormatTextToDouble(View.m_pText);
			return _pValue;
		}
		void f_Accept(CStrFormatTypeVisitor &_Visitor) override { CValue::fs_Accept(CSource::fs_Get(*m_pValue), _Visitor); }

	private:
		uint64_t m_Reserved = 0;
		t_CValue const *m_pValue;
	};

	// The multi-width string: every call reads the text in the width it has at that moment.
	template <typename t_CFormat>
	class TCStrFormatType<t_CFormat, CMStr> final : public TICStrFormatType<t_CFormat>
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;

		explicit TCStrFormatType(CMStr const *_pValue) noexcept
			: m_pValue(_pValue)
		{
		}

		void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) override
		{
			fp_Visit([&](auto const &_View) { fg_FormatText(_Output, _Length, _Spec, _Format, _View.m_pText, _View.m_Length, _View.m_Tag); });
		}
		mint f_GetInt() override
		{
			return fp_Visit([](auto const &_View) { return fg_FormatTextToInt(_View.m_pText); });
		}
		double *f_GetDouble(double *_pValue) override
		{
			*_pValue = fp_Visit([](auto const &_View) { return fg_FormatTextToDouble(_View.m_pText); });
			return _pValue;
		}
		void f_Accept(CStrFormatTypeVisitor &_Visitor) override
		{
			fp_Visit([&]<typename t_CUnit>(TCStrFormatTextView<t_CUnit> const &_View) { TCStrFormatTextValue<t_CUnit>::fs_Accept(_View, _Visitor); });
		}

	private:
		template <typename t_FVisit>
		decltype(auto) fp_Visit(t_FVisit &&_fVisit) const
		{
			switch (m_pValue->f_GetWidth())
			{
			case CMStr::EWidth_16:
				return _fVisit(TCStrFormatTextSource<CWStr>::fs_Get(m_pValue->f_GetStr16()));
			case CMStr::EWidth_32:
				return _fVisit(TCStrFormatTextSource<CUStr>::fs_Get(m_pValue->f_GetStr32()));
			default:
				return _fVisit(TCStrFormatTextSource<CStr>::fs_Get(m_pValue->f_GetStr8()));
			}
		}

		uint64_t m_Reserved = 0;
		CMStr const *m_pValue;
	};

	// Zero-terminated texts keep the text pointer itself and the length measured when they were added; tag 1.
	template <typename t_CFormat, typename t_CChar>
	class TCStrFormatType<t_CFormat, t_CChar const *> final : public TICStrFormatType<t_CFormat>
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;
		using CValue = TCStrFormatTextValue<t_CChar>;

		explicit TCStrFormatType(std::pair<t_CChar const *, mint> const &_Text) noexcept
			: m_pText(_Text.first)
			, m_Length(_Text.first ? _Text.second : 0)
		{
		}

		void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) override
		{
			fg_FormatText(_Output, _Length, _Spec, _Format, fp_GetText(), m_Length, EStrEncoding_CodePoint);
		}
		mint f_GetInt() override { return fg_FormatTextToInt(fp_GetText()); }
		double *f_GetDouble(double *_pValue) override
		{
			*_pValue = fg_FormatTextToDouble(fp_GetText());
			return _pValue;
		}
		void f_Accept(CStrFormatTypeVisitor &_Visitor) override
		{
			CValue::fs_Accept({fp_GetText(), m_Length, EStrEncoding_CodePoint}, _Visitor);
		}

	private:
		t_CChar const *fp_GetText() const noexcept
		{
			static constexpr t_CChar c_Empty = 0;
			return m_pText ? m_pText : &c_Empty;
		}

		uint64_t m_Reserved = 0;
		t_CChar const *m_pText;
		mint m_Length;
	};

	// Template bodies

	template <typename t_CDest, typename t_CSource>
	void fg_CopyToUpper(t_CDest *_pDest, t_CSource const *_pSource, mint _Count) noexcept
	{
		mint i = 0;
		for (; i < _Count && _pSource[i]; ++i)
		{
			uint32_t Unit = std::make_unsigned_t<t_CSource>(_pSource[i]);
			if ((Unit >= 'a' && Unit <= 'z') || (Unit >= 0xE0 && Unit <= 0xFF))
				Unit -= 0x20;
			_pDest[i] = t_CDest(Unit);
		}
		_pDest[i] = 0;
	}

	template <typename t_CDest, typename t_CSource>
	void fg_CopyToLower(t_CDest *_pDest, t_CSource const *_pSource, mint _Count) noexcept
	{
		mint i = 0;
		for (; i < _Count && _pSource[i]; ++i)
		{
			uint32_t Unit = std::make_unsigned_t<t_CSource>(_pSource[i]);
			if ((Unit >= 'A' && Unit <= 'Z') || (Unit >= 0xC0 && Unit <= 0xDF))
				Unit += 0x20;
			_pDest[i] = t_CDest(Unit);
		}
		_pDest[i] = 0;
	}
}
