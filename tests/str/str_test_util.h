#pragma once
// Helpers for the string tests: build a string of any width from code units and a tag, read its units back,
// and run the tests in a UTF-8 locale so that text tagged as system code page decodes the same everywhere.

#include "vyr/str/str.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>
#include <string>

namespace NVyrTest
{
	using CUnits = std::u32string;

	template <typename t_CStr>
	t_CStr fg_MakeStr(CUnits const &_Units, uint32_t _Tag)
	{
		t_CStr Str;
		if (_Units.empty())
			return Str;
		Str.f_Reserve(NVyr::mint(_Units.size()) + 1);
		auto *pUnits = Str.f_GetWritable();
		for (size_t i = 0; i < _Units.size(); ++i)
			pUnits[i] = typename t_CStr::CUnit(_Units[i]);
		pUnits[_Units.size()] = 0;
		Str.f_CommitLength(NVyr::mint(_Units.size()));
		Str.f_SetEncoding(NVyr::NStr::EStrEncoding(_Tag));
		return Str;
	}

	template <typename t_CStr>
	CUnits fg_UnitsOf(t_CStr const &_Str)
	{
		CUnits Units;
		auto const *pUnits = _Str.f_GetStr();
		for (NVyr::mint i = 0; i < _Str.f_GetLength(); ++i)
			Units.push_back(char32_t(std::make_unsigned_t<typename t_CStr::CUnit>(pUnits[i])));
		return Units;
	}

	template <typename t_CUnit>
	std::basic_string<t_CUnit> fg_AsUnits(CUnits const &_Units)
	{
		std::basic_string<t_CUnit> Result;
		for (char32_t Unit : _Units)
			Result.push_back(t_CUnit(Unit));
		return Result;
	}

	inline std::string fg_Hex(CUnits const &_Units)
	{
		std::string Text;
		char Buffer[16];
		for (char32_t Unit : _Units)
		{
			std::snprintf(Buffer, sizeof(Buffer), "%s%X", Text.empty() ? "" : " ", unsigned(Unit));
			Text += Buffer;
		}
		return "{" + Text + "}";
	}

	// Switches the calling thread to a UTF-8 locale for the fixture's lifetime.
	class CUtf8LocaleTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_Locale = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0));
			ASSERT_NE(m_Locale, locale_t(0));
			m_Previous = uselocale(m_Locale);
		}
		void TearDown() override
		{
			uselocale(m_Previous);
			freelocale(m_Locale);
		}

	private:
		locale_t m_Locale = locale_t(0);
		locale_t m_Previous = locale_t(0);
	};
}
