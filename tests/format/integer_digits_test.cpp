// Integers written in place (digit count first, digits straight into the output) beside a reference built
// with std::to_chars: values at every digit-count and bit-width boundary, each base, case, sign, width and
// fill, into dynamic outputs and into fixed ones too small for some fields (which then take the other path).

#include "vyr/format/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	struct CSpec
	{
		char const *m_pCodes; // inside the braces
		int m_Base;
		bool m_bUpper;
		bool m_bForceSign;
		mint m_Width; // 0: none
		mint m_MaxLength; // -1: none
		char m_Fill;
	};

	std::vector<CSpec> const mc_Specs = {
		{"", 10, false, false, 0, -1, ' '},
		{"nh", 16, false, false, 0, -1, ' '},
		{"nh,nc", 16, true, false, 0, -1, ' '},
		{"no", 8, false, false, 0, -1, ' '},
		{"nb", 2, false, false, 0, -1, ' '},
		{"n+", 10, false, true, 0, -1, ' '},
		{"sj1,sf0", 10, false, false, 1, 1, '0'},
		{"sj3,sf0", 10, false, false, 3, 3, '0'},
		{"sj8,sf*", 10, false, false, 8, 8, '*'},
		{"nh,sj8,sf0", 16, false, false, 8, 8, '0'},
		{"n+,l6", 10, false, true, 6, -1, ' '},
		{"nh,nc,l25,sf.", 16, true, false, 25, -1, '.'},
		{"l20,sf0", 10, false, false, 20, -1, '0'},
	};

	// Magnitudes on both sides of every power of ten and of two.
	std::vector<uint64_t> fg_Magnitudes()
	{
		std::vector<uint64_t> Values = {0, 1, UINT64_MAX};
		uint64_t Power = 1;
		for (int i = 1; i <= 19; ++i)
		{
			Power *= 10;
			Values.push_back(Power - 1);
			Values.push_back(Power);
		}
		for (int Bit = 1; Bit < 64; ++Bit)
		{
			Values.push_back((uint64_t(1) << Bit) - 1);
			Values.push_back(uint64_t(1) << Bit);
		}
		return Values;
	}

	std::string fg_Expected(uint64_t _Magnitude, bool _bNegative, CSpec const &_Spec, mint _Capacity)
	{
		char Digits[72];
		auto Result = std::to_chars(Digits, Digits + sizeof(Digits), _Magnitude, _Spec.m_Base);
		std::string Text(Digits, Result.ptr);
		if (_Spec.m_bUpper)
			for (char &Unit : Text)
				Unit = char(std::toupper(static_cast<unsigned char>(Unit)));
		if (_bNegative)
			Text.insert(0, "-");
		else if (_Spec.m_bForceSign)
			Text.insert(0, "+");
		mint Length = mint(Text.size());
		if (Length < _Spec.m_Width)
			Text.insert(0, size_t(_Spec.m_Width - Length), _Spec.m_Fill);
		else if (_Spec.m_MaxLength >= 0 && Length > _Spec.m_MaxLength)
			Text.erase(0, size_t(Length - _Spec.m_MaxLength)); // the low-order digits are kept
		if (mint(Text.size()) > _Capacity)
			Text.resize(size_t(_Capacity));
		return Text;
	}

	template <typename t_CTraits, typename t_CValue>
	std::string fg_Render(std::string const &_Format, t_CValue _Value)
	{
		using CFormat = TCFormat<t_CTraits>;
		using CUnit = typename CFormat::CUnit;
		std::basic_string<CUnit> Text(_Format.begin(), _Format.end());
		CFormat Format(Text.c_str());
		auto Output = Format.f_AddArg(_Value).f_GetStr();
		std::string Result;
		for (mint i = 0; i < Output.f_GetLength(); ++i)
			Result.push_back(char(Output.f_GetStr()[i]));
		return Result;
	}

	template <typename t_CTraits, typename t_CValue>
	void fg_CheckType(mint _Capacity)
	{
		for (uint64_t Magnitude : fg_Magnitudes())
		{
			for (bool bNegative : {false, true})
			{
				if (bNegative && (!std::is_signed_v<t_CValue> || Magnitude == 0))
					continue;
				// Only values the type holds as they are; the most negative one included.
				uint64_t Max = std::is_signed_v<t_CValue> ? uint64_t(std::numeric_limits<t_CValue>::max()) + bNegative
														  : uint64_t(std::numeric_limits<t_CValue>::max());
				if (Magnitude > Max)
					continue;
				t_CValue Value = bNegative ? t_CValue(uint64_t(0) - Magnitude) : t_CValue(Magnitude);
				for (auto const &Spec : mc_Specs)
				{
					// Framed by literal text, and alone (a lone "{}" skips the renderer).
					for (std::string Frame : {"<>", ""})
					{
						std::string Open = Frame.substr(0, Frame.size() / 2), Close = Frame.substr(Frame.size() / 2);
						std::string Format = Open + "{" + Spec.m_pCodes + "}" + Close;
						std::string Expected = Open + fg_Expected(Magnitude, bNegative, Spec, INT64_MAX) + Close;
						if (mint(Expected.size()) > _Capacity)
							Expected.resize(size_t(_Capacity));
						ASSERT_EQ((fg_Render<t_CTraits>(Format, Value)), Expected) << "format " << Format << ", magnitude " << Magnitude
																				   << (bNegative ? ", negative" : "");
					}
				}
			}
		}
	}

	template <typename t_CTraits>
	void fg_CheckOutput(mint _Capacity)
	{
		fg_CheckType<t_CTraits, mint>(_Capacity);
		fg_CheckType<t_CTraits, uint64_t>(_Capacity);
		fg_CheckType<t_CTraits, int32_t>(_Capacity);
		fg_CheckType<t_CTraits, uint8_t>(_Capacity);
	}
}

TEST(FormatIntegerDigits, CStr) { fg_CheckOutput<CStrTraits_CStr>(INT64_MAX); }
TEST(FormatIntegerDigits, CWStr) { fg_CheckOutput<CStrTraits_CWStr>(INT64_MAX); }
TEST(FormatIntegerDigits, Fixed17) { fg_CheckOutput<CStrFixed17>(16); }
TEST(FormatIntegerDigits, Fixed64) { fg_CheckOutput<CStrFixed64>(63); }
TEST(FormatIntegerDigits, FixedWide16) { fg_CheckOutput<CWStrFixed16>(15); }

// A lone "{}" goes straight to its holder: the same text, tag and capacity as the renderer gives "{0}", into a
// new string and into strings that already hold a block (owned alone, shared, larger).
TEST(FormatIntegerDigits, LonePlaceholderMatchesRenderer)
{
	auto fCapacity = [](CStr const &_Str) -> uint64_t { return _Str.f_GetBlock() ? _Str.f_GetBlock()->f_GetCapacity() : 0; };
	CStr const LongText(std::string(300, 'x').c_str());
	for (mint Value : {mint(0), mint(-7), mint(1234567890123), INT64_MIN, INT64_MAX})
	{
		for (int Start = 0; Start < 4; ++Start)
		{
			CStr Lone, Indexed, Keep;
			if (Start == 1)
			{
				Lone = "abc";
				Indexed = "abc";
			}
			else if (Start == 2)
			{
				Keep = "shared text";
				Lone = Keep;
				Indexed = Keep;
			}
			else if (Start == 3)
			{
				Lone = LongText.f_GetStr();
				Indexed = LongText.f_GetStr();
			}
			TCFormat<CStrTraits_CStr> LoneFormat("{}"), IndexedFormat("{0}");
			LoneFormat.f_AddArg(Value).f_RenderInto(Lone);
			IndexedFormat.f_AddArg(Value).f_RenderInto(Indexed);
			EXPECT_STREQ(Lone.f_GetStr(), Indexed.f_GetStr()) << Value << ", start " << Start;
			EXPECT_EQ(fCapacity(Lone), fCapacity(Indexed)) << Value << ", start " << Start;
			EXPECT_EQ(Lone.f_GetEncoding(), Indexed.f_GetEncoding());
			EXPECT_STREQ(TCFormat<CStrTraits_CStr>("{}").f_AddArg(Value).f_GetStr().f_GetStr(), Indexed.f_GetStr());
		}
		// Without an argument, and into the smallest fixed string.
		EXPECT_STREQ(TCFormat<CStrTraits_CStr>("{}").f_GetStr().f_GetStr(), "###format var out of range###");
		CStrFixed17 Fixed = TCFormat<CStrFixed17>("{}").f_AddArg(Value).f_GetStr();
		EXPECT_STREQ(Fixed.f_GetStr(), TCFormat<CStrFixed17>("{0}").f_AddArg(Value).f_GetStr().f_GetStr());
	}
}
