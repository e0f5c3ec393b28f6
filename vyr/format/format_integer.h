#pragma once
// Integer argument holders: signed and unsigned 8- to 64-bit values into every output, and the 64-bit value
// taken by value. The digits are built backwards in a stack buffer; nothing is allocated.
// Included by vyr/format/format.h.

#include "vyr/format/format.h"
#include "vyr/format/format_expression.h"
#include "vyr/format/format_place.h"

#include <cstring>
#include <type_traits>

namespace NVyr::NStr
{
	// Longest digit text: 64 binary digits, 21 separators and a sign.
	inline constexpr mint gc_FormatIntegerBufferUnits = 88;

	// Writes the digits of _Magnitude (and the sign) so that they end at _pEnd; returns their count.
	template <typename t_CUnit>
	mint fg_WriteIntegerDigits(t_CUnit *_pEnd, uint64_t _Magnitude, bool _bNegative, TCStrFormatOptions<t_CUnit> const &_Options) noexcept
	{
		using COptions = TCStrFormatOptions<t_CUnit>;
		static constexpr char c_Lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
		static constexpr char c_Upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
		static constexpr char c_Pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
										  "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
										  "8081828384858687888990919293949596979899";
		char const *pDigits = (_Options.m_Base & COptions::mc_UpperCase) ? c_Upper : c_Lower;
		uint32_t Base = _Options.f_GetBase();
		t_CUnit *pCursor = _pEnd;
		uint64_t Value = _Magnitude;
		if (_Options.m_Separator)
		{
			t_CUnit Separator = _Options.m_Separator;
			uint32_t nDigits = 0;
			do
			{
				if (nDigits != 0 && nDigits % 3 == 0)
					*--pCursor = Separator;
				*--pCursor = t_CUnit(pDigits[Value % Base]);
				Value /= Base;
				++nDigits;
			} while (Value);
		}
		else if (Base == 10)
		{
			// Eight digits at a time in 32-bit arithmetic: 64-bit divisions are the slow part.
			auto fPair = [&](uint32_t _Pair) {
				*--pCursor = t_CUnit(c_Pairs[_Pair * 2 + 1]);
				*--pCursor = t_CUnit(c_Pairs[_Pair * 2]);
			};
			while (Value >= 100000000)
			{
				uint32_t Low = uint32_t(Value % 100000000);
				Value /= 100000000;
				// Two independent halves shorten the chain of divisions.
				uint32_t High4 = Low / 10000;
				uint32_t Low4 = Low % 10000;
				fPair(Low4 % 100);
				fPair(Low4 / 100);
				fPair(High4 % 100);
				fPair(High4 / 100);
			}
			uint32_t Rest = uint32_t(Value);
			while (Rest >= 100)
			{
				fPair(Rest % 100);
				Rest /= 100;
			}
			if (Rest >= 10)
				fPair(Rest);
			else
				*--pCursor = t_CUnit('0' + Rest);
		}
		else if (Base == 16)
		{
			do
			{
				*--pCursor = t_CUnit(pDigits[Value & 15]);
				Value >>= 4;
			} while (Value);
		}
		else
		{
			do
			{
				*--pCursor = t_CUnit(pDigits[Value % Base]);
				Value /= Base;
			} while (Value);
		}
		if (_bNegative)
			*--pCursor = t_CUnit('-');
		else if (_Options.m_Base & COptions::mc_ForceSign)
			*--pCursor = t_CUnit('+');
		return _pEnd - pCursor;
	}

	// Reads the integer codes and writes the value; the codes all holders share are read as well.
	template <typename t_CFormat, typename t_CValue>
	void fg_FormatInteger(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CUnit const *_pSpec, t_CFormat &_Format,
		t_CValue _Value, typename t_CFormat::COptions _Options)
	{
		using CUnit = typename t_CFormat::CUnit;
		using COptions = typename t_CFormat::COptions;
		using CPolicy = typename t_CFormat::COutputPolicy;
		fg_ParseFormatSpec(_pSpec, [&](typename t_CFormat::CSpecCode const &_Code) {
			if (fg_ApplyCommonSpecCode(_Code, _Options, _Format))
				return;
			switch (fg_SpecKey(_Code))
			{
			case fg_SpecKey('N', '+'):
				_Options.m_Base |= COptions::mc_ForceSign;
				return;
			case fg_SpecKey('N', 'B'):
				_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | 2;
				return;
			case fg_SpecKey('N', 'O'):
				_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | 8;
				return;
			case fg_SpecKey('N', 'H'):
				_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | 16;
				return;
			case fg_SpecKey('N', 'F'):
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
							Base = uint32_t(Value < 2 ? 2 : Value > 36 ? 36 : Value);
						}
					}
					_Options.m_Base = (_Options.m_Base & ~COptions::mc_BaseMask) | Base;
					return;
				}
			case fg_SpecKey('N', 'C'):
				if (*_Code.m_pValue == CUnit('0'))
					_Options.m_Base &= ~COptions::mc_UpperCase;
				else
					_Options.m_Base |= COptions::mc_UpperCase;
				return;
			case fg_SpecKey('N', 'S'):
				_Options.m_Separator = *_Code.m_pValue;
				return;
			case fg_SpecKey('N', 'T'):
				_Options.m_Separator = CUnit(t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 0));
				return;
			case fg_SpecKey('X', 'P'):
				if (fg_FoldSpecLetter(std::make_unsigned_t<CUnit>(*_Code.m_pValue)) == 'R')
				{
					_Value = TCStrFormatExpression<t_CFormat, t_CValue>::fs_Evaluate(_Value, _Code.m_pValue + 1, _Format, _Output, _Length);
					return;
				}
				break;
			default:
				break;
			}
			t_CFormat::fs_WriteUnknownSpec(_Code, _Output, _Length);
		});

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
		CUnit Buffer[gc_FormatIntegerBufferUnits];
		CUnit *pEnd = Buffer + gc_FormatIntegerBufferUnits;
		mint nUnits = fg_WriteIntegerDigits(pEnd, Magnitude, bNegative, _Options);
		fg_PlaceFormatText<CPolicy>(_Output, _Length, _Options, pEnd - nUnits, nUnits, gc_FormatOwnTag, bNegative);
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

		void f_Format(COutput &_Output, mint &_Length, CUnit const *_pSpec, t_CFormat &_Format) override
		{
			fg_FormatInteger(_Output, _Length, _pSpec, _Format, *m_pValue, typename t_CFormat::COptions{});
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

		void f_Format(COutput &_Output, mint &_Length, CUnit const *_pSpec, t_CFormat &_Format) override
		{
			// Sixteen lower-case hexadecimal digits unless the codes say otherwise.
			typename t_CFormat::COptions Options;
			Options.m_MaxLength = 16;
			Options.m_Width = Options.mc_PlainMode | 16;
			Options.m_Fill = CUnit('0');
			Options.m_Base = 16;
			fg_FormatInteger(_Output, _Length, _pSpec, _Format, m_Value, Options);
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
