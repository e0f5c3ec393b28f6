/*
 * Turns one double argument into placed text. The holder only forwards: f_Format passes the value
 * by copy to fg_FormatDouble, while the getters and f_Accept hand it to other readers as an
 * integer, a float or a double. fg_FormatDouble lets the code list fill two option sets, one for
 * the digits and one for the placement, then sizes a work area from the digit options, builds char
 * text in it and places that text. The order matters, since the codes decide how much room the
 * text needs and may replace the value.
 */
#pragma once
// The argument holder of a double, for every output: the floating-point codes (FA, FD, FE, FF, FH, FM, FN,
// FR, FS, N+), "xpr" and the shared placement codes. The text is built in a stack area; only counts that
// pad hundreds of zeros move it to the heap, and it is freed before the holder returns.
// Included by vyr/format/format.h.

#include "vyr/format/float_format.h"
#include "vyr/format/format.h"
#include "vyr/format/format_expression.h"
#include "vyr/format/format_place.h"
#include "vyr/format/str_to_number.h"

#include <type_traits>

namespace NVyr::NStr
{
	// Reads the codes of a double's placeholder and writes its text.
	template <typename t_CFormat>
	void fg_FormatDouble(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format,
		double _Value);

	template <typename t_CFormat>
	class TCStrFormatType<t_CFormat, double> final : public TICStrFormatType<t_CFormat>
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;

		explicit TCStrFormatType(double const *_pValue) noexcept
			: m_pValue(_pValue)
		{
		}

		void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) override
		{
			fg_FormatDouble(_Output, _Length, _Spec, _Format, *m_pValue);
		}
		mint f_GetInt() override { return fg_DoubleToMint(*m_pValue); }
		// Gives what the base method would, but without the virtual call to f_GetDouble.
		float *f_GetFloat(float *_pValue) override
		{
			*_pValue = fg_DoubleToFloat(*m_pValue);
			return _pValue;
		}
		double *f_GetDouble(double *_pValue) override
		{
			*_pValue = *m_pValue;
			return _pValue;
		}
		void f_Accept(CStrFormatTypeVisitor &_Visitor) override { _Visitor.f_OnDouble(*m_pValue); }

	private:
		uint64_t m_Reserved = 0;
		// Borrowed: the double must stay alive until the last call on this holder, because each
		// call reads it again.
		double const *m_pValue;
	};

	namespace NPrivate
	{
		// Units on the stack, or from the heap when more are needed; freed on every way out.
		template <typename t_CUnit, typename t_CAllocator, mint t_nStack>
		class TCFloatWorkArea
		{
		public:
			explicit TCFloatWorkArea(mint _nUnits)
			{
				// A request for exactly t_nStack units still uses the member array.
				if (_nUnits > t_nStack)
				{
					size_t Size = size_t(_nUnits) * sizeof(t_CUnit);
					m_pHeap = static_cast<t_CUnit *>(t_CAllocator::fs_Alloc(Size));
				}
			}
			~TCFloatWorkArea()
			{
				if (m_pHeap)
					t_CAllocator::fs_Free(m_pHeap);
			}
			// A copy would hold the same m_pHeap, and both destructors would free it.
			TCFloatWorkArea(TCFloatWorkArea const &) = delete;
			TCFloatWorkArea &operator=(TCFloatWorkArea const &) = delete;
			[[nodiscard]] t_CUnit *f_Get() noexcept { return m_pHeap ? m_pHeap : m_Stack; }

		private:
			// Null means that m_Stack is in use; f_Get and the destructor both decide by this.
			t_CUnit *m_pHeap = nullptr;
			t_CUnit m_Stack[t_nStack];
		};
	}

	template <typename t_CFormat>
	void fg_FormatDouble(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format,
		double _Value)
	{
		using CUnit = typename t_CFormat::CUnit;
		using CUnsigned = std::make_unsigned_t<CUnit>;
		using CPolicy = typename t_CFormat::COutputPolicy;
		using CFloat = CStrFormatFloatOptions;
		typename t_CFormat::COptions Options;
		CFloat Float;
		// A code's count: digits or "*", otherwise missing.
		auto fCount = [&](CUnit const *_pValue, mint _Missing) -> mint {
			CUnsigned Unit = CUnsigned(*_pValue);
			if (Unit == '*' || (Unit >= '0' && Unit <= '9'))
				return CFloat::fs_Count(t_CFormat::fs_GetSpecNumber(_pValue, _Format, -1));
			return _Missing;
		};
		auto fSetFlag = [&](uint32_t _Flag, bool _bOn) { Float.m_FloatFlags = _bOn ? Float.m_FloatFlags | _Flag : Float.m_FloatFlags & ~_Flag; };
		auto fSpecialFlag = [](CUnit _Letter) -> uint32_t {
			switch (fg_FoldSpecLetter(CUnsigned(_Letter)))
			{
			case 'D':
				return CFloat::mc_MarkDenormal;
			case 'I':
				return CFloat::mc_ShowInfinity;
			case 'N':
				return CFloat::mc_ShowNaN;
			default:
				return 0;
			}
		};

		fg_ParseFormatSpec(_Spec, [&](typename t_CFormat::CSpecCode const &_Code) {
			if (fg_ApplyCommonSpecCode(_Code, Options, _Format))
				return;
			CUnit Letter = *_Code.m_pValue;
			switch (fg_SpecKey(_Code))
			{
			case fg_SpecKey('F', 'A'):
				// A bare "fa" counts as 0 and clears the flag; the code needs a nonzero count to
				// set it.
				fSetFlag(CFloat::mc_DropZeros, fCount(_Code.m_pValue, 0) != 0);
				return;
			case fg_SpecKey('F', 'D'):
				switch (fg_FoldSpecLetter(CUnsigned(Letter)))
				{
				case 'B':
					Float.m_Digits = CFloat::mc_Digits19;
					break;
				case 'S':
					// The same setting as "fd" without a count.
					Float.m_Digits = -1;
					break;
				default:
					Float.m_Digits = fCount(_Code.m_pValue, -1);
					break;
				}
				return;
			case fg_SpecKey('F', 'E'):
				Float.m_Decimals = fCount(_Code.m_pValue, -1);
				return;
			case fg_SpecKey('F', 'M'):
				Float.m_MaxDigits = fCount(_Code.m_pValue, -1);
				return;
			case fg_SpecKey('F', 'N'):
				Float.m_MaxDecimals = fCount(_Code.m_pValue, -1);
				return;
			case fg_SpecKey('F', 'R'):
				fSetFlag(CFloat::mc_FractionOnly, fCount(_Code.m_pValue, 0) != 0);
				return;
			// The parser folds only the code's own letters, so the value is still as typed: "ffE"
			// and "ffe" reach different cases.
			case fg_SpecKey('F', 'F'):
				// The layout letter keeps its case: it picks "E" or "e".
				switch (CUnsigned(Letter))
				{
				case 'E':
					return Float.f_SetLayout(CFloat::ELayout_Scientific);
				case 'e':
					return Float.f_SetLayout(CFloat::ELayout_ScientificLower);
				case 'S':
					return Float.f_SetLayout(CFloat::ELayout_Shortest);
				case 's':
					return Float.f_SetLayout(CFloat::ELayout_ShortestLower);
				case 'F':
				case 'f':
					return Float.f_SetLayout(CFloat::ELayout_Fixed);
				default:
					break;
				}
				break;
			case fg_SpecKey('F', 'S'):
			case fg_SpecKey('F', 'H'):
				if (uint32_t Flag = fSpecialFlag(Letter))
					return fSetFlag(Flag, _Code.m_Letter1 == 'S');
				break;
			case fg_SpecKey('N', '+'):
				return fSetFlag(CFloat::mc_ShowPlus, true);
			case fg_SpecKey('X', 'P'):
				if (fg_FoldSpecLetter(CUnsigned(Letter)) == 'R')
				{
					// Skips the "r" and evaluates the rest. The result replaces only this
					// function's copy, so the caller's double is unchanged and a later "xpr"
					// starts from this result.
					_Value = TCStrFormatExpression<t_CFormat, double>::fs_Evaluate(_Value, _Code.m_pValue + 1, _Format, _Output, _Length);
					return;
				}
				break;
			default:
				break;
			}
			// Reached by the cases that break; handled codes return before it. It runs during
			// parsing, so before the number is placed.
			t_CFormat::fs_WriteUnknownSpec(_Code, _Output, _Length);
		});

		constexpr mint c_nStack = 512;
		using CAllocator = typename t_CFormat::CAllocator;
		// Must follow the parsing, because the capacity depends on the finished Float options.
		NPrivate::TCFloatWorkArea<char, CAllocator, c_nStack> Text(fg_FloatTextCapacity(Float));
		bool bNegative = false;
		mint nUnits = fg_FormatFloatText(Text.f_Get(), _Value, Float, bNegative);
		if constexpr (std::is_same_v<CUnit, char>)
			fg_PlaceFormatText<CPolicy>(_Output, _Length, Options, Text.f_Get(), nUnits, mc_FormatOwnTag, bNegative);
		else
		{
			// The text is built as char for all outputs; other unit types get a second area of
			// nUnits, widened one unit at a time.
			NPrivate::TCFloatWorkArea<CUnit, CAllocator, c_nStack> Wide(nUnits);
			CUnit *pWide = Wide.f_Get();
			char const *pText = Text.f_Get();
			for (mint i = 0; i < nUnits; ++i)
				pWide[i] = CUnit(pText[i]);
			fg_PlaceFormatText<CPolicy>(_Output, _Length, Options, pWide, nUnits, mc_FormatOwnTag, bNegative);
		}
	}
}
