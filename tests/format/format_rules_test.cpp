// The rules the table cannot show: fixed capacities, argument slots and the holder arena, encodings of
// texts and outputs, the append form, and hostile placeholders.

#include "vyr/format/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	// An argument that counts how often it is formatted and writes one "X".
	struct CCounted
	{
		int m_nFormats = 0;
	};
}

namespace NVyr::NStr
{
	template <typename t_CFormat>
	class TCStrFormatType<t_CFormat, CCounted> final : public TICStrFormatType<t_CFormat>
	{
	public:
		explicit TCStrFormatType(CCounted const *_pValue) noexcept
			: m_pValue(const_cast<CCounted *>(_pValue))
		{
		}
		void f_Format(typename t_CFormat::COutput &_Output, mint &_Length, typename t_CFormat::CSpec const &, t_CFormat &) override
		{
			++m_pValue->m_nFormats;
			t_CFormat::COutputPolicy::fs_PutUnit(_Output, _Length, 'X');
		}
		mint f_GetInt() override { return 0; }
		double *f_GetDouble(double *_pValue) override { return _pValue; }
		void f_Accept(CStrFormatTypeVisitor &) override {}

	private:
		uint64_t m_Reserved = 0;
		CCounted *m_pValue;
	};
}

namespace
{
	template <typename t_CFixed>
	std::string fg_Text(t_CFixed const &_Str)
	{
		std::string Result;
		for (mint i = 0; i < _Str.f_GetLength(); ++i)
			Result.push_back(char(_Str.f_GetStr()[i]));
		return Result;
	}

	std::u16string fg_Text16(CWStrFixed16 const &_Str) { return std::u16string(_Str.f_GetStr(), size_t(_Str.f_GetLength())); }
}

TEST(FormatFixed, LiteralFillsExactlyAndCutsTheRest)
{
	{
		TCFormat<CStrFixed17> Format("0123456789abcdef");
		auto Out = Format.f_GetStr();
		EXPECT_EQ(fg_Text(Out), "0123456789abcdef");
		EXPECT_EQ(Out.f_GetStr()[16], 0);
	}
	{
		TCFormat<CStrFixed17> Format("0123456789abcdefg");
		EXPECT_EQ(fg_Text(Format.f_GetStr()), "0123456789abcdef");
	}
	{
		std::string Long(70, 'x');
		TCFormat<CStrFixed64> Format(Long.c_str());
		auto Out = Format.f_GetStr();
		EXPECT_EQ(Out.f_GetLength(), 63);
	}
	{
		TCFormat<CWStrFixed16> Format(u"0123456789abcdefgh");
		EXPECT_EQ(fg_Text16(Format.f_GetStr()), u"0123456789abcde");
	}
}

TEST(FormatFixed, FullOutputStopsAtTheNextLiteralStep)
{
	// The first placeholder fills the output; the one right after it is neither formatted nor counted.
	CCounted First, Second;
	TCFormat<CStrFixed17> Format("0123456789abcde{}{}tail");
	Format.f_AddArg(First).f_AddArg(Second);
	auto Out = Format.f_GetStr();
	EXPECT_EQ(fg_Text(Out), "0123456789abcdeX");
	EXPECT_EQ(First.m_nFormats, 1);
	EXPECT_EQ(Second.m_nFormats, 0);

	// A holder that writes past the capacity is cut after the plain rule kept its digits.
	int32_t Value = 123456;
	TCFormat<CStrFixed17> Cut("0123456789ab{}");
	EXPECT_EQ(fg_Text(Cut.f_AddArg(Value).f_GetStr()), "0123456789ab1234");
	TCFormat<CStrFixed17> Last("0123456789ab{sj5}");
	EXPECT_EQ(fg_Text(Last.f_AddArg(Value).f_GetStr()), "0123456789ab2345");
}

TEST(FormatFixed, OneUnitWritesNeedRoomForTheTerminator)
{
	TCFormat<CStrFixed17> At15("0123456789abcde{{");
	EXPECT_EQ(fg_Text(At15.f_GetStr()), "0123456789abcde{");
	TCFormat<CStrFixed17> At16("0123456789abcdef{{");
	EXPECT_EQ(fg_Text(At16.f_GetStr()), "0123456789abcdef");

	int32_t Value = 7;
	TCFormat<CStrFixed17> Unknown("0123456789{q}");
	EXPECT_EQ(fg_Text(Unknown.f_AddArg(Value).f_GetStr()), "0123456789| form");
	uint32_t Wide = 7;
	TCFormat<CWStrFixed16> WideUnknown(u"{cx}");
	EXPECT_EQ(fg_Text16(WideUnknown.f_AddArg(Wide).f_GetStr()), u"| format specif");

	std::string Prefix(50, '.');
	std::string Text = Prefix + "{9}"; // the format text is borrowed, not copied
	TCFormat<CStrFixed64> OutOfRange(Text.c_str());
	EXPECT_EQ(fg_Text(OutOfRange.f_GetStr()), Prefix + "###format var");
}

TEST(FormatFixed, ErrorCodesRenderIntoTheFixed256Output)
{
	uint32_t Code = 5;
	TCFormat<CStrFixed256> Format("0x{nfh,sj8,sf0}");
	CStrFixed256 Out;
	Format.f_AddArg(Code).f_RenderInto(Out);
	EXPECT_EQ(fg_Text(Out), "0x00000005");

	CStrFixed256 SystemText;
	std::string Long(300, 'e');
	SystemText = Long.c_str();
	TCFormat<CStrFixed256> Message("Linux returned an error from mmap: {}");
	auto Result = Message.f_AddArg(SystemText).f_GetStr();
	EXPECT_EQ(Result.f_GetLength(), 255);
	EXPECT_EQ(fg_Text(Result), "Linux returned an error from mmap: " + std::string(255 - 35, 'e'));

	TCFormat<CStrFixed256> Empty("");
	auto EmptyOut = Empty.f_GetStr();
	EXPECT_EQ(EmptyOut.f_GetLength(), 0);
	EXPECT_EQ(EmptyOut.f_GetEncoding(), EStrEncoding_CodePoint);
}

TEST(FormatFixed, CutsUtfTextOnlyAtWholeCharacters)
{
	// A UTF-8 argument (three bytes per character) into a 17-unit output holding 14 units.
	CStr Euro("\xE2\x82\xAC\xE2\x82\xAC", EStrEncoding_Utf);
	TCFormat<CStrFixed17> Format("0123456789abcd{}");
	auto Out = Format.f_AddArg(Euro).f_GetStr();
	EXPECT_EQ(Out.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(fg_Text(Out), "0123456789abcd");

	// A UTF-8 format text whose literal runs past the capacity.
	TCFormat<CStrFixed17> Literal("0123456789abcd\xC3\xA9\xC3\xA9", EStrEncoding_Utf);
	EXPECT_EQ(fg_Text(Literal.f_GetStr()), "0123456789abcd\xC3\xA9");
	TCFormat<CStrFixed17> Split("0123456789abcde\xC3\xA9", EStrEncoding_Utf);
	EXPECT_EQ(fg_Text(Split.f_GetStr()), "0123456789abcde");
}

TEST(FormatArguments, SpillSlotsKeepTheirOrderAndReachEveryIndex)
{
	std::vector<int32_t> Values(70);
	for (size_t i = 0; i < Values.size(); ++i)
		Values[i] = int32_t(i * 10);
	auto fRender = [&](size_t _nArgs, char const *_pFormat) {
		TCFormat<CStrTraits_CStr> Format(_pFormat);
		for (size_t i = 0; i < _nArgs; ++i)
			Format.f_AddArg(Values[i]);
		return std::string(Format.f_GetStr().f_GetStr());
	};
	EXPECT_EQ(fRender(17, "{0},{15},{16}"), "0,150,160");
	EXPECT_EQ(fRender(33, "{0},{16},{31},{32},{33}"), "0,160,310,320,###format var out of range###");
	EXPECT_EQ(fRender(70, "{69},{64},{1}"), "690,640,10");

	// The fixed output reaches holders beyond its arena (22 and more) the same way.
	TCFormat<CStrFixed256> Fixed("{21},{22},{69}");
	for (auto &Value : Values)
		Fixed.f_AddArg(Value);
	EXPECT_EQ(fg_Text(Fixed.f_GetStr()), "210,220,690");
}

TEST(FormatArguments, MixedHolderSizesShareTheArena)
{
	// 19 three-word holders (57 words), then C strings (4 words) while they fit, then more integers.
	int32_t Value = 1;
	char const *pText = "t";
	TCFormat<CStrTraits_CStrNonTracked> Format("{18}{19}{20}{21}{22}");
	for (int i = 0; i < 19; ++i)
		Format.f_AddArg(Value);
	Format.f_AddArg(pText).f_AddArg(pText).f_AddArg(Value).f_AddArg(Value);
	EXPECT_EQ(Format.f_GetStr(), "1tt11");
}

TEST(FormatEncoding, TextsAndOutputsReconcileTheirTags)
{
	// A code-point text with a unit above 0x7F into a UTF-8 output is converted.
	CStr Latin("\xE0", EStrEncoding_CodePoint);
	TCFormat<CStrTraits_CStr> IntoUtf("\xC3\xA9{}\xC3\xA9", EStrEncoding_Utf);
	CStr Out = IntoUtf.f_AddArg(Latin).f_GetStr();
	EXPECT_EQ(Out, "\xC3\xA9\xC3\xA0\xC3\xA9");
	EXPECT_EQ(Out.f_GetEncoding(), EStrEncoding_Utf);

	// At the output's first position as well: the output keeps the format text's tag.
	TCFormat<CStrTraits_CStr> First("{}\xC3\xA9", EStrEncoding_Utf);
	CStr FirstOut = First.f_AddArg(Latin).f_GetStr();
	EXPECT_EQ(FirstOut, "\xC3\xA0\xC3\xA9");
	EXPECT_EQ(FirstOut.f_GetEncoding(), EStrEncoding_Utf);

	// A UTF-8 text raises a code-point output to UTF-8 first.
	CStr Utf("\xC3\xA0", EStrEncoding_Utf);
	TCFormat<CStrTraits_CStr> Raise("\xE9{}");
	CStr Raised = Raise.f_AddArg(Utf).f_GetStr();
	EXPECT_EQ(Raised, "\xC3\xA9\xC3\xA0");
	EXPECT_EQ(Raised.f_GetEncoding(), EStrEncoding_Utf);

	// A 16-bit code point above 0xFF into an 8-bit output becomes UTF-8.
	CWStrNonTracked Wide(u"\u20AC");
	TCFormat<CStrTraits_CStrNonTracked> NonTracked("{}");
	CStrNonTracked Euro = NonTracked.f_AddArg(Wide).f_GetStr();
	EXPECT_EQ(Euro, "\xE2\x82\xAC");
	EXPECT_EQ(Euro.f_GetEncoding(), EStrEncoding_Utf);

	// Case codes on 16-bit text test the whole unit and keep its low byte.
	CWStr Mixed(u"\u0161\u0101\u00E9");
	TCFormat<CStrTraits_CStr> Upper("{cu}");
	EXPECT_EQ(Upper.f_AddArg(Mixed).f_GetStr(), "\x61\x01\xC9");

	// UTF-8 texts are never case-converted.
	CStr Tagged("abc", EStrEncoding_Utf);
	TCFormat<CStrTraits_CStr> NoCase("{cu}");
	EXPECT_EQ(NoCase.f_AddArg(Tagged).f_GetStr(), "abc");
}

TEST(FormatEncoding, CaseConversionOfLongTexts)
{
	for (size_t Length : {510u, 511u, 600u})
	{
		CStr Text(std::string(Length, 'a').c_str());
		TCFormat<CStrTraits_CStr> Format("{cu}");
		CStr Out = Format.f_AddArg(Text).f_GetStr();
		EXPECT_EQ(std::string(Out.f_GetStr()), std::string(Length, 'A'));
	}
}

TEST(FormatAppend, RendersAfterTheExistingText)
{
	int32_t Value = 42;
	CStrNonTracked Out("Process ");
	TCFormat<CStrTraits_CStrNonTracked> Format("{sj4,sf0}|");
	Format.f_AddArg(Value).f_FormatAppend("{sj4,sf0}|", EStrEncoding_CodePoint, Out);
	EXPECT_EQ(Out, "Process 0042|");

	CStrNonTracked Empty;
	TCFormat<CStrTraits_CStrNonTracked> Nothing("");
	Nothing.f_FormatAppend("", EStrEncoding_CodePoint, Empty);
	EXPECT_TRUE(Empty.f_IsEmpty());
	EXPECT_EQ(Empty.f_GetBlock(), nullptr);

	// A code-point format text appended to a UTF-8 output is converted first; the output stays UTF-8.
	CStr Utf("\xC3\xA9", EStrEncoding_Utf);
	TCFormat<CStrTraits_CStr> Latin("\xE0{}");
	Latin.f_AddArg(Value).f_FormatAppend("\xE0{}", EStrEncoding_CodePoint, Utf);
	EXPECT_EQ(Utf, "\xC3\xA9\xC3\xA0"
				   "42");
	EXPECT_EQ(Utf.f_GetEncoding(), EStrEncoding_Utf);

	// A shared output is copied before it is written.
	CStr Shared("base");
	CStr Copy(Shared);
	TCFormat<CStrTraits_CStr> Tail("+{}");
	Tail.f_AddArg(Value).f_FormatAppend("+{}", EStrEncoding_CodePoint, Shared);
	EXPECT_EQ(Shared, "base+42");
	EXPECT_EQ(Copy, "base");

	TCFormat<CStrTraits_CStrNonTracked> Line;
	Line.f_AddArg(Value);
	EXPECT_EQ(Line.f_GetStr(), "42\r\n");
}

TEST(FormatHostile, WidthsAndOffsetsStayBounded)
{
	EXPECT_EQ(fg_FormatWidthValue(-1), 0u);
	EXPECT_EQ(fg_FormatWidthValue(INT64_MIN), 0u);
	EXPECT_EQ(fg_FormatWidthValue((mint(1) << 30) + 5), 5u);
	EXPECT_EQ(fg_FormatOffsetValue(INT64_MAX), (mint(1) << 30) - 1);
	EXPECT_EQ(fg_FormatOffsetValue(-7), 0);

	// Negative "*" values give no width and no offset instead of a field of about 2^30 units.
	int32_t Value = 7;
	mint Negative = -1;
	mint Minimum = INT64_MIN;
	for (char const *pFormat : {"{l*1}", "{sl*1}", "{a+*1,l*1}", "{a-*1,l*1}", "{sj*2,sf0}"})
	{
		TCFormat<CStrTraits_CStr> Format(pFormat);
		CStr Out = Format.f_AddArg(Value).f_AddArg(Negative).f_AddArg(Minimum).f_GetStr();
		EXPECT_LE(Out.f_GetLength(), 1) << pFormat;
	}

	// Into a fixed output any width is cut at the capacity.
	for (char const *pFormat : {"{l1073741823}", "{a+1073741823}", "{a-99999999999999999999}", "{sj18446744073709551615}", "{nf*0}"})
	{
		TCFormat<CStrFixed256> Format(pFormat);
		auto Out = Format.f_AddArg(Value).f_GetStr();
		EXPECT_LE(Out.f_GetLength(), 255) << pFormat;
	}
}

namespace
{
	template <typename t_CArg>
	constexpr bool mc_bAccepted = requires(TCFormat<CStrTraits_CStr> &_Format, t_CArg &&_Arg)
	{
		_Format.f_AddArg(std::forward<t_CArg>(_Arg));
	};
}

TEST(FormatArguments, TemporariesAreRefused)
{
	static_assert(mc_bAccepted<int32_t &>);
	static_assert(mc_bAccepted<CStr const &>);
	static_assert(!mc_bAccepted<int32_t>);
	static_assert(!mc_bAccepted<CStr>);
	static_assert(mc_bAccepted<char const(&)[8]>);
	static_assert(mc_bAccepted<char const *>);
	static_assert(mc_bAccepted<CStrFormatUInt64ByValue>);
}

TEST(FormatEncoding, WideFixedOutputsTakeUtf16)
{
	// UTF-8 text into a 16-unit wide output becomes UTF-16; a pair that does not fit is left out whole.
	CStr Utf("\xC3\xA9\xF0\x9F\x98\x80", EStrEncoding_Utf);
	TCFormat<CWStrFixed16> Format(u"0123456789ab{}");
	auto Out = Format.f_AddArg(Utf).f_GetStr();
	EXPECT_EQ(Out.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(std::u16string(Out.f_GetStr()), u"0123456789ab\u00E9\U0001F600");
	TCFormat<CWStrFixed16> Cut(u"0123456789abc{}");
	EXPECT_EQ(std::u16string(Cut.f_AddArg(Utf).f_GetStr().f_GetStr()), u"0123456789abc\u00E9");

	// A format text taken from a string keeps the string's tag.
	CStr Text("\xC3\xA9 {}", EStrEncoding_Utf);
	int32_t Value = 1;
	TCFormat<CStrTraits_CStr> FromStr(Text);
	CStr Rendered = FromStr.f_AddArg(Value).f_GetStr();
	EXPECT_EQ(Rendered, "\xC3\xA9 1");
	EXPECT_EQ(Rendered.f_GetEncoding(), EStrEncoding_Utf);
}

namespace
{
	// Records which visitor operation a holder called and with what.
	struct CRecordingVisitor final : CStrFormatTypeVisitor
	{
		std::string m_Call;
		void f_OnStr(char const *_pText, EStrEncoding _Tag) override { m_Call = "Str:" + std::string(_pText) + ":" + std::to_string(_Tag); }
		void f_OnDouble(double _Value) override { m_Call = "Double:" + std::to_string(_Value); }
		void f_OnMint(mint _Value) override { m_Call = "Mint:" + std::to_string(_Value); }
		void f_OnInt32(int32_t _Value) override { m_Call = "Int32:" + std::to_string(_Value); }
		void f_OnUInt64(uint64_t _Value) override { m_Call = "UInt64:" + std::to_string(_Value); }
		void f_OnUInt32(uint32_t _Value) override { m_Call = "UInt32:" + std::to_string(_Value); }
	};

	template <typename t_CValue>
	void fg_CheckValueSlots(t_CValue const &_Value, mint _Int, double _Double, char const *_pVisit)
	{
		TCFormat<CStrTraits_CStr> Format("");
		Format.f_AddArg(_Value);
		auto *pHolder = Format.f_GetHolder(0);
		ASSERT_NE(pHolder, nullptr);
		EXPECT_EQ(pHolder->f_GetInt(), _Int);
		double Double = 0;
		EXPECT_EQ(*pHolder->f_GetDouble(&Double), _Double);
		float Float = 0;
		EXPECT_EQ(*pHolder->f_GetFloat(&Float), float(_Double));
		CRecordingVisitor Visitor;
		pHolder->f_Accept(Visitor);
		EXPECT_EQ(Visitor.m_Call, _pVisit);
	}
}

TEST(FormatHolders, ValueSlotsReadEveryKind)
{
	fg_CheckValueSlots(uint64_t(UINT64_MAX), -1, -1.0, "UInt64:18446744073709551615");
	fg_CheckValueSlots(uint32_t(UINT32_MAX), mint(UINT32_MAX), double(UINT32_MAX), "UInt32:4294967295");
	fg_CheckValueSlots(int32_t(-5), -5, -5.0, "Int32:-5");
	fg_CheckValueSlots(mint(INT64_MIN), INT64_MIN, double(INT64_MIN), "Mint:-9223372036854775808");
	fg_CheckValueSlots(uint8_t(200), 200, 200.0, "UInt32:200");
	fg_CheckValueSlots(CStr("0x1F"), 31, 0.0, "Str:0x1F:1");
	// The integer reader keeps the digits before other text; the floating-point reader rejects such a text.
	fg_CheckValueSlots(CStr("-12abc"), -12, 0.0, "Str:-12abc:1");
	fg_CheckValueSlots(CStr("2.5"), 2, 2.5, "Str:2.5:1");
	// The last sign counts, as in expressions.
	fg_CheckValueSlots(CStr("+-5"), -5, -5.0, "Str:+-5:1");
	fg_CheckValueSlots(CWStr(u"+-7e1"), -7, -70.0, "Str:+-7e1:2");
	fg_CheckValueSlots(CStr("0b101", EStrEncoding_Utf), 5, 0.0, "Str:0b101:2");
	fg_CheckValueSlots(CStr(), 0, 0.0, "Str::1");
	fg_CheckValueSlots(CWStr(u"0o17"), 15, 0.0, "Str:0o17:2");
	char const *pNull = nullptr;
	fg_CheckValueSlots(pNull, 0, 0.0, "Str::1");
}

// A text reads whole, however long: no digit is cut off.
TEST(FormatHolders, LongTextReadsAsItsNumber)
{
	std::string const Digits = "1" + std::string(150, '0');
	for (std::string const &Text : {Digits, Digits + ".5", "0." + Digits.substr(1) + "1e301"})
	{
		CStr Str(Text.c_str());
		TCFormat<CStrTraits_CStr> Format("");
		Format.f_AddArg(Str);
		double Value = 0;
		EXPECT_EQ(*Format.f_GetHolder(0)->f_GetDouble(&Value), 1e150) << Text;
	}
}

// A multi-width string beyond 16 bits renders its code points into 8- and 16-bit outputs.
TEST(FormatHolders, MultiWidthStringKeepsItsCodePoints)
{
	CMStr Text;
	Text = CStr("a\xF0\x9F\x98\x80", EStrEncoding_Utf);
	ASSERT_EQ(Text.f_GetWidth(), CMStr::EWidth_32);
	CStr Rendered = TCFormat<CStrTraits_CStr>("<{}>").f_AddArg(Text).f_GetStr();
	EXPECT_EQ(Rendered, "<a\xF0\x9F\x98\x80>");
	EXPECT_EQ(Rendered.f_GetEncoding(), EStrEncoding_Utf);
	CWStr Wide = TCFormat<CStrTraits_CWStr>(u"<{}>").f_AddArg(Text).f_GetStr();
	EXPECT_EQ(std::u16string(Wide.f_GetStr()), u"<a\U0001F600>");
	CWStrFixed16 Fixed = TCFormat<CWStrFixed16>(u"<{}>").f_AddArg(Text).f_GetStr();
	EXPECT_EQ(std::u16string(Fixed.f_GetStr()), u"<a\U0001F600>");
}
