#pragma once
// Integer argument holders: signed and unsigned 8- to 64-bit values into every output, and the 64-bit value
// taken by value. The digits are built backwards in a stack buffer; nothing is allocated.
// Included by vyr/format/format.h.

#include "vyr/format/format.h"
#include "vyr/format/format_expression.h"
#include "vyr/format/format_place.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace NVyr::NStr
{
	// Longest digit text: 64 binary digits, 21 separators and a sign.
	inline constexpr mint mc_FormatIntegerBufferUnits = 88;

	// Digit pairs "00" to "99", and "00" to "ff" / "FF": two digits per step.
	struct CFormatDigitPairs
	{
		char m_Decimal[200];
		char m_HexLower[512];
		char m_HexUpper[512];
	};
	inline constexpr CFormatDigitPairs mc_FormatDigitPairs = [] {
		CFormatDigitPairs Pairs{};
		for (int i = 0; i < 100; ++i)
		{
			Pairs.m_Decimal[2 * i] = char('0' + i / 10);
			Pairs.m_Decimal[2 * i + 1] = char('0' + i % 10);
		}
		for (int i = 0; i < 256; ++i)
		{
			for (int Half = 0; Half < 2; ++Half)
			{
				int Digit = Half ? i & 15 : i >> 4;
				Pairs.m_HexLower[2 * i + Half] = char(Digit < 10 ? '0' + Digit : 'a' + Digit - 10);
				Pairs.m_HexUpper[2 * i + Half] = char(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
			}
		}
		return Pairs;
	}();

	// Count of base-_Base digits of _Value (at least 1): from the bit width, with one power of ten to settle
	// the decimal count; 0 for the bases it leaves to the digit loop.
	[[nodiscard, gnu::always_inline]] inline uint32_t fg_CountIntegerDigits(uint64_t _Value, uint32_t _Base) noexcept
	{
		static constexpr uint64_t c_Powers[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
			1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
			1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};
		// Powers of ten above 1 are even: setting bit 0 counts 0 as one digit and changes no other count.
		uint64_t Value = _Value | 1;
		uint32_t Bits = uint32_t(std::bit_width(Value));
		switch (_Base)
		{
		case 10:
		{
			uint32_t Guess = (Bits * 1233) >> 12; // floor(Bits * log10(2)): the count or one less
			return Guess + (Value >= c_Powers[Guess]);
		}
		case 16:
			return (Bits + 3) / 4;
		case 8:
			return (Bits + 2) / 3;
		case 2:
			return Bits;
		default:
			return 0;
		}
	}

	// Writes the digits of _Value without separators so that they end at _pEnd; returns where they begin.
	template <typename t_CUnit>
	[[gnu::always_inline]] inline t_CUnit *fg_WritePlainDigits(t_CUnit *_pEnd, uint64_t _Value, uint32_t _Base, bool _bUpper) noexcept
	{
		t_CUnit *pCursor = _pEnd;
		uint64_t Value = _Value;
		auto fPair = [&](char const *_pPair) {
			pCursor -= 2;
			if constexpr (sizeof(t_CUnit) == 1)
				std::memcpy(pCursor, _pPair, 2);
			else
			{
				pCursor[0] = t_CUnit(_pPair[0]);
				pCursor[1] = t_CUnit(_pPair[1]);
			}
		};
		if (_Base == 10)
		{
			char const *pPairs = mc_FormatDigitPairs.m_Decimal;
			// Eight digits at a time in 32-bit arithmetic: 64-bit divisions are the slow part.
			while (Value >= 100000000)
			{
				uint32_t Low = uint32_t(Value % 100000000);
				Value /= 100000000;
				// Two independent halves shorten the chain of divisions.
				uint32_t High4 = Low / 10000;
				uint32_t Low4 = Low % 10000;
				fPair(pPairs + 2 * (Low4 % 100));
				fPair(pPairs + 2 * (Low4 / 100));
				fPair(pPairs + 2 * (High4 % 100));
				fPair(pPairs + 2 * (High4 / 100));
			}
			uint32_t Rest = uint32_t(Value);
			while (Rest >= 100)
			{
				fPair(pPairs + 2 * (Rest % 100));
				Rest /= 100;
			}
			if (Rest >= 10)
				fPair(pPairs + 2 * Rest);
			else
				*--pCursor = t_CUnit('0' + Rest);
			return pCursor;
		}
		char const *pDigits = _bUpper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
		if (_Base == 16)
		{
			char const *pPairs = _bUpper ? mc_FormatDigitPairs.m_HexUpper : mc_FormatDigitPairs.m_HexLower;
			while (Value >= 256)
			{
				fPair(pPairs + 2 * (Value & 0xFF));
				Value >>= 8;
			}
			if (Value >= 16)
				fPair(pPairs + 2 * Value);
			else
				*--pCursor = t_CUnit(pDigits[Value]);
		}
		else if (std::has_single_bit(_Base))
		{
			// Binary, octal and the other powers of two: shifts instead of divisions.
			uint32_t Shift = uint32_t(std::countr_zero(_Base));
			do
			{
				*--pCursor = t_CUnit(pDigits[Value & (_Base - 1)]);
				Value >>= Shift;
			} while (Value);
		}
		else
		{
			do
			{
				*--pCursor = t_CUnit(pDigits[Value % _Base]);
				Value /= _Base;
			} while (Value);
		}
		return pCursor;
	}

	// Writes the digits of _Magnitude (and the sign) so that they end at _pEnd; returns their count.
	template <typename t_CUnit>
	mint fg_WriteIntegerDigits(t_CUnit *_pEnd, uint64_t _Magnitude, bool _bNegative, TCStrFormatOptions<t_CUnit> const &_Options) noexcept
	{
		using COptions = TCStrFormatOptions<t_CUnit>;
		bool bUpper = (_Options.m_Base & COptions::mc_UpperCase) != 0;
		uint32_t Base = _Options.f_GetBase();
		t_CUnit *pCursor;
		if (t_CUnit Separator = _Options.m_Separator)
		{
			char const *pDigits = bUpper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
			uint64_t Value = _Magnitude;
			uint32_t nDigits = 0;
			pCursor = _pEnd;
			do
			{
				if (nDigits != 0 && nDigits % 3 == 0)
					*--pCursor = Separator;
				*--pCursor = t_CUnit(pDigits[Value % Base]);
				Value /= Base;
				++nDigits;
			} while (Value);
		}
		else
			pCursor = fg_WritePlainDigits(_pEnd, _Magnitude, Base, bUpper);
		if (_bNegative)
			*--pCursor = t_CUnit('-');
		else if (_Options.m_Base & COptions::mc_ForceSign)
			*--pCursor = t_CUnit('+');
		return _pEnd - pCursor;
	}

	// Applies the integer codes and the codes all holders share, in their order. Only placeholders with
	// codes come here.
	template <typename t_CFormat, typename t_CValue>
	[[gnu::always_inline]] inline void fg_ApplyIntegerCodes(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format,
		t_CValue &_Value, typename t_CFormat::COptions &_Options)
	{
		using CUnit = typename t_CFormat::CUnit;
		using COptions = typename t_CFormat::COptions;
		fg_ParseFormatSpec(
			_Spec, [&](typename t_CFormat::CSpecCode const &_Code) __attribute__((always_inline)) {
				// The integer codes all start with "n" but one: the shared codes are not tried for them.
				if (_Code.m_Letter0 != 'N')
				{
					if (fg_ApplyCommonSpecCode(_Code, _Options, _Format))
						return;
					if (fg_SpecKey(_Code) == fg_SpecKey('X', 'P') && fg_FoldSpecLetter(std::make_unsigned_t<CUnit>(*_Code.m_pValue)) == 'R')
					{
						_Value = TCStrFormatExpression<t_CFormat, t_CValue>::fs_Evaluate(_Value, _Code.m_pValue + 1, _Format, _Output, _Length);
						return;
					}
					t_CFormat::fs_WriteUnknownSpec(_Code, _Output, _Length);
					return;
				}
				switch (_Code.m_Letter1)
				{
				case '+':
					_Options.m_Base |= COptions::mc_ForceSign;
					return;
				case 'B':
					_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | 2;
					return;
				case 'O':
					_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | 8;
					return;
				case 'H':
					_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | 16;
					return;
				case 'F':
				{
					uint32_t Base;
					switch (fg_FoldSpecLetter(std::make_unsigned_t<CUnit>(*_Code.m_pValue)))
					{
					case 'B':
						Base = 2;
						break;
					case 'O':
						Base = 8;
						break;
					case 'H':
						Base = 16;
						break;
					case 'N':
						Base = 10;
						break;
					default:
					{
						mint Value = t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 10);
						Base = uint32_t(Value < 2 ? 2 : Value > 36 ? 36
																   : Value);
					}
					}
					_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | Base;
					return;
				}
				case 'C':
					if (*_Code.m_pValue == CUnit('0'))
						_Options.m_Base &= ~COptions::mc_UpperCase;
					else
						_Options.m_Base |= COptions::mc_UpperCase;
					return;
				case 'S':
					_Options.m_Separator = *_Code.m_pValue;
					return;
				case 'T':
					_Options.m_Separator = CUnit(t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 0));
					return;
				default:
					break;
				}
				t_CFormat::fs_WriteUnknownSpec(_Code, _Output, _Length);
			});
	}

	// Digits through the buffer and the placement: for separators, alignment and fields that cut.
	template <typename t_CFormat>
	[[gnu::noinline]] void fg_PlaceIntegerDigits(typename t_CFormat::COutput &_Output, mint &_Length, uint64_t _Magnitude, bool _bNegative,
		typename t_CFormat::COptions const &_Options)
	{
		using CUnit = typename t_CFormat::CUnit;
		CUnit Buffer[mc_FormatIntegerBufferUnits];
		CUnit *pEnd = Buffer + mc_FormatIntegerBufferUnits;
		mint nUnits = fg_WriteIntegerDigits(pEnd, _Magnitude, _bNegative, _Options);
		fg_PlaceFormatText<typename t_CFormat::COutputPolicy>(_Output, _Length, _Options, pEnd - nUnits, nUnits, mc_FormatOwnTag, _bNegative);
	}

	// Writes the value by the options. Inlined twice, so that a placeholder without codes works on the
	// holder's constant options.
	template <typename t_CFormat, typename t_CValue>
	[[gnu::always_inline]] inline void fg_WriteInteger(typename t_CFormat::COutput &_Output, mint &_Length, t_CValue _Value, typename t_CFormat::COptions const &_Options)
	{
		using CUnit = typename t_CFormat::CUnit;
		using COptions = typename t_CFormat::COptions;
		bool bNegative = false;
		uint64_t Magnitude;
		if constexpr (std::is_signed_v<t_CValue>)
		{
			// The magnitude in unsigned arithmetic, so that the most negative value keeps all its digits.
			bNegative = _Value < 0;
			Magnitude = bNegative ? uint64_t(0) - uint64_t(int64_t(_Value)) : uint64_t(_Value);
		}
		else
			Magnitude = uint64_t(_Value);
		// Plain placement of digits that need no cut: fill and digits written in place, no copy.
		if (uint32_t nDigits = _Options.m_Separator ? 0 : fg_CountIntegerDigits(Magnitude, _Options.f_GetBase()); nDigits && _Options.f_IsPlain())
		{
			mint nUnits = mint(nDigits) + (bNegative || (_Options.m_Base & COptions::mc_ForceSign));
			mint Width = _Options.f_GetWidth();
			if (nUnits < Width || uint64_t(nUnits) <= uint64_t(_Options.m_MaxLength))
			{
				mint nFill = nUnits < Width ? Width - nUnits : 0;
				if (CUnit *pOut = t_CFormat::COutputPolicy::fs_Claim(_Output, _Length, nFill + nUnits))
				{
					for (mint i = 0; i < nFill; ++i)
						pOut[i] = _Options.m_Fill;
					CUnit *pEnd = pOut + nFill + nUnits;
					fg_WritePlainDigits(pEnd, Magnitude, _Options.f_GetBase(), (_Options.m_Base & COptions::mc_UpperCase) != 0);
					if (nUnits != mint(nDigits))
						pOut[nFill] = bNegative ? CUnit('-') : CUnit('+');
					*pEnd = 0;
					_Length += nFill + nUnits;
					return;
				}
			}
		}
		fg_PlaceIntegerDigits<t_CFormat>(_Output, _Length, Magnitude, bNegative, _Options);
	}

	// A placeholder with codes: the codes applied to a copy of the holder's options, then the value written.
	template <typename t_CFormat, typename t_CValue>
	[[gnu::noinline]] void fg_FormatIntegerCodes(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format,
		t_CValue _Value, typename t_CFormat::COptions const &_Options)
	{
		typename t_CFormat::COptions Options = _Options;
		t_CValue Value = _Value;
		fg_ApplyIntegerCodes(_Output, _Length, _Spec, _Format, Value, Options);
		fg_WriteInteger<t_CFormat>(_Output, _Length, Value, Options);
	}

	// A placeholder without codes: the holder's constant options folded into the writer.
	template <typename t_CFormat, typename t_CValue, typename t_CFormat::COptions t_Options>
	[[gnu::noinline]] void fg_WriteIntegerPlain(typename t_CFormat::COutput &_Output, mint &_Length, t_CValue _Value)
	{
		fg_WriteInteger<t_CFormat>(_Output, _Length, _Value, t_Options);
	}

	// Reads the integer codes and writes the value by the holder's options t_Options. Each path has its own
	// function, so that the holder's call only picks one and sets up no frame for either.
	template <typename t_CFormat, typename t_CValue, typename t_CFormat::COptions t_Options>
	[[gnu::always_inline]] inline void fg_FormatInteger(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format,
		t_CValue _Value)
	{
		if (_Spec.m_nCodes) [[unlikely]]
			return fg_FormatIntegerCodes(_Output, _Length, _Spec, _Format, _Value, t_Options);
		fg_WriteIntegerPlain<t_CFormat, t_CValue, t_Options>(_Output, _Length, _Value);
	}

	// The value slots shared by every output.
	template <typename t_CValue>
	struct TCStrFormatIntegerValue
	{
		static mint fs_GetInt(t_CValue _Value) noexcept { return mint(_Value); } // 64 unsigned bits read as signed
		static double fs_GetDouble(t_CValue _Value) noexcept
		{
			if constexpr (sizeof(t_CValue) == 8)
				return double(mint(_Value));
			else
				return double(_Value);
		}
		static void fs_Accept(t_CValue _Value, CStrFormatTypeVisitor &_Visitor)
		{
			if constexpr (std::is_signed_v<t_CValue>)
			{
				if constexpr (sizeof(t_CValue) == 8)
					_Visitor.f_OnMint(mint(_Value));
				else
					_Visitor.f_OnInt32(int32_t(_Value));
			}
			else
			{
				if constexpr (sizeof(t_CValue) == 8)
					_Visitor.f_OnUInt64(uint64_t(_Value));
				else
					_Visitor.f_OnUInt32(uint32_t(_Value));
			}
		}
	};

	template <typename t_CFormat, typename t_CValue>
	requires CStrFormatInteger<t_CValue>
	class TCStrFormatType<t_CFormat, t_CValue> final : public TICStrFormatType<t_CFormat>
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;
		using CValue = TCStrFormatIntegerValue<t_CValue>;

		explicit TCStrFormatType(t_CValue const *_pValue) noexcept
			: m_pValue(_pValue)
		{
		}

		void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) override
		{
			fg_FormatInteger<t_CFormat, t_CValue, typename t_CFormat::COptions{}>(_Output, _Length, _Spec, _Format, *m_pValue);
		}
		mint f_GetInt() override { return CValue::fs_GetInt(*m_pValue); }
		double *f_GetDouble(double *_pValue) override
		{
			*_pValue = CValue::fs_GetDouble(*m_pValue);
			return _pValue;
		}
		void f_Accept(CStrFormatTypeVisitor &_Visitor) override { CValue::fs_Accept(*m_pValue, _Visitor); }

	private:
		uint64_t m_Reserved = 0;
		t_CValue const *m_pValue;
	};

	template <typename t_CFormat>
	class TCStrFormatType<t_CFormat, CStrFormatUInt64ByValue> final : public TICStrFormatType<t_CFormat>
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;
		using CValue = TCStrFormatIntegerValue<uint64_t>;

		explicit TCStrFormatType(uint64_t _Value) noexcept
			: m_Value(_Value)
		{
		}

		void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) override
		{
			// Sixteen lower-case hexadecimal digits unless the codes say otherwise.
			constexpr typename t_CFormat::COptions c_Options = [] {
				typename t_CFormat::COptions Options;
				Options.m_MaxLength = 16;
				Options.m_Width = Options.mc_PlainMode | 16;
				Options.m_Fill = CUnit('0');
				Options.m_Base = 16;
				return Options;
			}();
			fg_FormatInteger<t_CFormat, uint64_t, c_Options>(_Output, _Length, _Spec, _Format, m_Value);
		}
		mint f_GetInt() override { return CValue::fs_GetInt(m_Value); }
		double *f_GetDouble(double *_pValue) override
		{
			*_pValue = CValue::fs_GetDouble(m_Value);
			return _pValue;
		}
		void f_Accept(CStrFormatTypeVisitor &_Visitor) override { CValue::fs_Accept(m_Value, _Visitor); }

	private:
		uint64_t m_Reserved = 0;
		uint64_t m_Value;
	};
}
