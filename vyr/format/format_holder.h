#pragma once
// The argument holder's interface: a small object in the format object's arena that keeps the address of
// one argument (the argument is borrowed until rendering) and formats it on demand. One holder template,
// TCStrFormatType, specialised per kind of value (integers, texts, C strings; floating point plugs in the
// same way), serves every output.

#include "vyr/format/format_options.h"
#include "vyr/format/str_to_number.h"
#include "vyr/str/str_encoding.h"

#include <cstdint>

namespace NVyr::NStr
{
	// Hands a holder's value to the operation of its kind; texts arrive as 8-bit units with their tag.
	class CStrFormatTypeVisitor
	{
	public:
		virtual void f_OnStr(char const *_pText, EStrEncoding _Tag) = 0;
		virtual void f_OnDouble(double _Value) = 0;
		virtual void f_OnMint(mint _Value) = 0;
		virtual void f_OnInt32(int32_t _Value) = 0;
		virtual void f_OnUInt64(uint64_t _Value) = 0;
		virtual void f_OnUInt32(uint32_t _Value) = 0;

	protected:
		~CStrFormatTypeVisitor() = default;
	};

	template <typename t_CFormat>
	class TICStrFormatType
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CUnit = typename t_CFormat::CUnit;

		// Releases what the holder owns; called when its slot word has bit 1 set.
		virtual void f_Destroy() noexcept {}
		// Appends the argument at _Length and advances it. _Spec is the placeholder's code list, read by the renderer.
		virtual void f_Format(COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &_Spec, t_CFormat &_Format) = 0;
		// The value as a number: "*" values, argument indexes and expression references read it.
		[[nodiscard]] virtual mint f_GetInt() = 0;
		// The 64-bit value narrowed; no holder needs a float of its own.
		virtual float *f_GetFloat(float *_pValue)
		{
			double Value;
			*_pValue = fg_DoubleToFloat(*f_GetDouble(&Value)); // beyond a float's range: an infinity, not undefined
			return _pValue;
		}
		virtual double *f_GetDouble(double *_pValue) = 0;
		virtual void f_Accept(CStrFormatTypeVisitor &_Visitor) = 0;

	protected:
		// Holders live in the format object's arena or in a raw heap block and are never deleted through
		// this interface; they hold nothing that needs a destructor (f_Destroy releases what they own).
		~TICStrFormatType() = default;
	};

	// The holder of a value of type t_CValue for the format object t_CFormat; specialised per kind of value
	// (vyr/format/format_integer.h, vyr/format/format_text.h). A new kind derives from TICStrFormatType,
	// keeps three words (interface, a reserved word, the value's address), reads its codes with
	// fg_ParseFormatSpec and fg_ApplyCommonSpecCode, reports the others with t_CFormat::fs_WriteUnknownSpec
	// and writes its text with fg_PlaceFormatText (vyr/format/format_place.h).
	template <typename t_CFormat, typename t_CValue>
	class TCStrFormatType;

	// A 64-bit value handed over by value (the holder keeps the value, not its address): formatted as 16
	// lower-case hexadecimal digits unless its codes say otherwise. For addresses and identifiers.
	struct CStrFormatUInt64ByValue
	{
		uint64_t m_Value;
	};

	// The integer types a holder formats; code-unit types and bool are not numbers here.
	template <typename t_CValue>
	concept CStrFormatInteger = std::is_integral_v<t_CValue> && !std::is_same_v<t_CValue, bool> && !std::is_same_v<t_CValue, char> && !std::is_same_v<t_CValue, wchar_t> && !std::is_same_v<t_CValue, char8_t> && !std::is_same_v<t_CValue, char16_t> && !std::is_same_v<t_CValue, char32_t>;

	// Units of zero-terminated texts that C-string holders take.
	template <typename t_CValue>
	concept CStrFormatCharUnit = std::is_same_v<t_CValue, char> || std::is_same_v<t_CValue, char16_t> || std::is_same_v<t_CValue, char32_t>;
}
