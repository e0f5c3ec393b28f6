// One table of (format text, arguments, expected text), rendered into every output: the dynamic strings of
// every width and heap, and the fixed strings of every capacity, which must hold the first units that fit.

#include "vyr/format/format.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	using CArg = std::variant<int32_t, uint32_t, mint, uint64_t, uint8_t, int16_t, long long, CStr, CWStr, CStrNonTracked, char const *,
		CStrFixed256, CWStrFixed128, CStrFormatUInt64ByValue, CMStr>;

	// One case of the table. The row is only read: fg_Render copies the arguments and builds its
	// own format text, so the same row can serve every output type.
	struct CRow
	{
		// Ends at its first zero unit, because fg_Widen copies up to the terminator.
		char const *m_pFormat;
		// The position in the vector is the index a placeholder uses: with {1, 2}, "{1}" selects
		// the 2.
		std::vector<CArg> m_Args;
		// Units are compared by number across all widths, so a row that expects "\xDC" needs the
		// single unit 0xDC from 8-bit and wider outputs alike. The rows therefore use code-point
		// or ASCII text; a UTF-8 text would have different units in a 16-bit output.
		std::string m_Expected; // 8-bit units, each one code unit of the output
	};

	// These strings must stand before fg_Rows in the same file. They are initialized in order at
	// start-up, while the table that copies them is first built when a test asks for it.
	CStr const mc_Hello("hello");
	CStr const mc_Abcdef("abcdef");
	CStr const mc_Ab("ab");
	CStr const mc_Abcde("abcde");
	CStr const mc_Abcd("abcd");
	CStr const mc_Empty;
	CStr const mc_HelloCap("Hello");

	// A multi-width string of the given width holding ASCII text.
	CMStr fg_MStr(char const *_pText, CMStr::EWidth _Width)
	{
		CMStr Text;
		Text = CStr(_pText);
		// Widening after the assignment lets plain ASCII sit in 16- or 32-bit units, a case the
		// characters alone would not call for.
		Text.f_Widen(_Width);
		return Text;
	}

	// The message goes before the value and does not replace it, so rows append the rendered
	// argument. Letters are reported in upper case whatever the format text holds: "{q}" with 7
	// gives "| format specifier unknown (Q) |7".
	std::string fg_Unknown(char const *_pLetters) { return std::string("| format specifier unknown (") + _pLetters + ") |"; }

	std::vector<CRow> const &fg_Rows()
	{
		// Built on the first call and then shared by all table tests, so rows must stay unchanged.
		// Unindexed placeholders count on their own: "{1}{}{}" with 1 and 2 gives "212", as the
		// indexed one does not move the counter. A code after a space is ignored, so "{0, sj5}"
		// gives "7" but "{0,sj5}" gives "    7". Where a field is too long, "{sj4}" keeps the end
		// of 123456, "3456", and "{sj4,a-}" its start, "1234". In "{l10,a+2}", 42 gets two fill
		// units after it and six before.
		static std::vector<CRow> const s_Rows = {
			// Placeholders and indexes
			{"plain text", {}, "plain text"},
			{"{{}", {}, "{}"},
			{"}}", {}, "}}"},
			{"a{\nb}c", {}, "a\r\nc"},
			{"{1}{}{}", {int32_t(1), int32_t(2)}, "212"},
			{"{5}", {int32_t(1), int32_t(2)}, "###format var out of range###"},
			{"{}", {}, "###format var out of range###"},
			{"x{18446744073709551615}y", {int32_t(1)}, "x###format var out of range###y"},
			{"x{18446744073709535292}y", {int32_t(1)}, "x###format var parse error###y"},
			{"{*1}", {int32_t(9), int32_t(0)}, "9"},
			{"{*1}", {int32_t(9), int32_t(7)}, "###format var out of range###"},
			{"{*1}", {int32_t(9), int32_t(-1)}, "9"},
			{"{*}", {int32_t(1), int32_t(8)}, "8"},
			{"{*5}", {int32_t(1)}, "###format var out of range###"},
			{"{-1}", {int32_t(7)}, fg_Unknown("-") + "7"},
			{"{0 , sj4}", {int32_t(7)}, "7"},
			{"{0 ,sj4}", {int32_t(7)}, "   7"},
			{"{ 0}", {int32_t(7)}, "7"},
			{"ab{", {}, "ab"},
			{"a{0", {int32_t(7)}, "a7"},
			{"", {}, ""},
			{"{0}{0}{}", {int32_t(3)}, "333"},
			// Integer codes
			{"{sj4,sf0}", {int32_t(7)}, "0007"},
			{"{sj4,sf0}", {int32_t(12345)}, "2345"},
			{"{sj4,sf0}", {int32_t(-5)}, "00-5"},
			{"{SJ4,SF0}", {int32_t(7)}, "0007"},
			{"{sj2,sf0}", {int32_t(123)}, "23"},
			{"{nh,sj8,sf0}", {uint64_t(48879)}, "0000beef"},
			{"{nh,nc,sj8,sf0}", {uint64_t(48879)}, "0000BEEF"},
			{"{nh,nc,nc0}", {uint32_t(255)}, "ff"},
			{"{NH}-{Nb}", {uint32_t(48879), uint32_t(5)}, "beef-101"},
			{"<{nh", {uint32_t(255)}, "<ff"},
			{"{nf36}", {mint(35)}, "z"},
			{"{nf99}", {mint(35)}, "z"},
			{"{nfo}", {uint32_t(10)}, "12"},
			{"{nfh}", {uint32_t(255)}, "ff"},
			{"{nfb}", {uint32_t(5)}, "101"},
			{"{nfn}", {uint32_t(5)}, "5"},
			{"{nf1}", {uint32_t(10)}, "1010"},
			{"{nf}", {uint32_t(10)}, "1010"},
			{"{nf*1}", {uint32_t(10), int32_t(3)}, "101"},
			{"{nt46}", {int32_t(1234567)}, "1.234.567"},
			{"{nt44}", {uint32_t(1234567)}, "1,234,567"},
			{"{ns,}", {uint32_t(1234567)}, "1,234,567"},
			{"{ns}", {uint32_t(1234567)}, "1}234}567"},
			{"{nb,ns_}", {uint32_t(255)}, "11_111_111"},
			{"{nb,ns_}", {uint32_t(0xFFFFFFFF)}, "11_111_111_111_111_111_111_111_111_111_111"},
			{"{ns.}", {uint32_t(123)}, "123"},
			{"{n+}", {int32_t(0)}, "+0"},
			{"{n+}", {uint8_t(200)}, "+200"},
			{"{n+}", {int32_t(-5)}, "-5"},
			{"{}", {int32_t(INT32_MIN)}, "-2147483648"},
			{"{}", {mint(INT64_MIN)}, "-9223372036854775808"},
			{"{}", {uint64_t(UINT64_MAX)}, "18446744073709551615"},
			{"{}", {uint32_t(UINT32_MAX)}, "4294967295"},
			{"{nh}", {uint32_t(UINT32_MAX)}, "ffffffff"},
			{"{}", {int16_t(-300)}, "-300"},
			{"{}", {static_cast<long long>(-7)}, "-7"},
			{"{nb}", {mint(INT64_MIN)}, "-1000000000000000000000000000000000000000000000000000000000000000"},
			{"{m0}", {int32_t(7)}, ""},
			{"{l5,m3}", {int32_t(7)}, "    7"},
			{"{l5}", {int32_t(7)}, "    7"},
			{"{m5}", {int32_t(1234567)}, "34567"},
			{"{a-3,a+2}", {int32_t(7)}, "  7"},
			{"{0, sj5}", {int32_t(7)}, "7"},
			{"{0,sj5}", {int32_t(7)}, "    7"},
			{"{a5}", {int32_t(7)}, fg_Unknown("A") + "7"},
			{"{s5}", {int32_t(7)}, fg_Unknown("S") + "7"},
			{"{0,5}", {int32_t(7)}, fg_Unknown("5") + "7"},
			{"{q}", {int32_t(7)}, fg_Unknown("Q") + "7"},
			{"{cu}", {int32_t(7)}, fg_Unknown("CU") + "7"},
			{"{fe3}", {int32_t(7)}, fg_Unknown("FE") + "7"},
			{"{xp}", {int32_t(7)}, fg_Unknown("XP") + "7"},
			{"{xq,sj3}", {int32_t(7)}, fg_Unknown("XQ") + "  7"},
			{"{nh,sf0,sj*1}", {mint(213534), mint(16)}, "000000000003421e"},
			{"{nh,sf0,sj*1}", {mint(213534)}, ""},
			{"0x{nfh,sf0,sj*}", {uint64_t(0xBEEF), int32_t(6)}, "0x00beef"},
			{"{l6,sf*}", {int32_t(42)}, "****42"},
			// Code lists are read once per placeholder, into room for six codes; longer lists are read again
			// from the text, in the same order; the next placeholder starts with no codes.
			{"{nh,nc,nc0,nh,sf0,sj6}", {uint64_t(0xBEEF)}, "00beef"},
			{"{sj9,sf.,nh,nc,nc0,nh,sj6,sf0}", {uint64_t(0xBEEF)}, "00beef"},
			{"{sj6,sf0,nh,nc,nc0,nh,qq}", {uint64_t(0xBEEF)}, fg_Unknown("QQ") + "00beef"},
			{"{nh,nc,nc0,nh,nh,sf0,sj*}", {uint64_t(0xBEEF), int32_t(6)}, "00beef"},
			{"{cl,cu,cl,cu,cl,cu,sj7,sf.}", {mc_Hello}, "..HELLO"},
			{"{sj3,sf0}{1}{0,nh}{}", {int32_t(10), int32_t(255)}, "010255a255"},
			{"{sj3}", {int32_t(12345)}, "345"},
			{"{sj3,a-0}", {int32_t(12345)}, "123"},
			{"{sj4,a-}", {int32_t(123456)}, "1234"},
			{"{sj4}", {int32_t(123456)}, "3456"},
			{"{l10,a+2}", {int32_t(42)}, "      42  "},
			{"{l10,a-2}", {int32_t(42)}, "  42      "},
			{"{l10,a-2}", {int32_t(-42)}, " -42      "},
			{"{l6,a+2}", {uint32_t(42)}, "  42  "},
			{"{l6,a-1}", {int32_t(-42)}, "-42   "},
			{"{l6,a-1}", {int32_t(42)}, " 42   "},
			{"{l6,a-1}", {uint32_t(42)}, " 42   "},
			{"{l4,a-0,m3}", {int32_t(12345)}, "123"},
			{"{l4,a+1,m3}", {int32_t(12345)}, "45 "},
			{"{l10,a+1,m4}", {int32_t(12)}, "        "},
			{"[{}]", {CStrFormatUInt64ByValue{0xABC}}, "[0000000000000abc]"},
			{"[{sj4}]", {CStrFormatUInt64ByValue{0xABC}}, "[0abc]"},
			{"[{nfn,sj0,m*}]", {CStrFormatUInt64ByValue{1234}}, "[1234]"},
			// Texts
			{"{}", {mc_Hello}, "hello"},
			{"{sj4}", {mc_Abcdef}, "cdef"},
			{"{sj4}", {mc_Ab}, "  ab"},
			{"{sj4,sf*}", {mc_Ab}, "**ab"},
			{"{sj4,a-}", {mc_Ab}, "ab  "},
			{"{sj4,a-}", {mc_Abcdef}, "abcd"},
			{"{l10,m3}", {mc_Abcde}, "     abcde"},
			{"{sl3,m2}", {mc_Abcd}, "cd"},
			{"{sl6,m2}", {mc_Abcd}, "  abcd"},
			{"{l4,sf0}", {mc_Ab}, "00ab"},
			{"{0, cu}", {mc_Hello}, "hello"},
			{"{0,cu}", {mc_Hello}, "HELLO"},
			{"{cc}", {mc_Hello}, "Hello"},
			{"{cd}", {mc_HelloCap}, "hello"},
			{"{cl,cu}", {mc_HelloCap}, "HELLO"},
			{"{cc}", {mc_Empty}, ""},
			{"[{cu}]", {static_cast<char const *>(nullptr)}, "[]"},
			{"{cu}", {static_cast<char const *>("mixed Case")}, "MIXED CASE"},
			{"{cx}", {mc_Hello}, fg_Unknown("CX") + "hello"},
			{"{c}", {mc_Hello}, fg_Unknown("C") + "hello"},
			{"{n}", {mc_Hello}, fg_Unknown("N") + "hello"},
			{"{cu}", {CStr("Gr\xFC\xDF"
						   "e",
						 EStrEncoding_CodePoint)},
				"GR\xDC\xDF"
				"E"},
			{"{cl}", {CStr("\xC0\xD7\xDF\xF7", EStrEncoding_CodePoint)}, "\xE0\xF7\xFF\xF7"},
			{"{cu}", {CStr("\xF7\xFF", EStrEncoding_CodePoint)}, "\xD7\xDF"},
			{"{sj3,cu}", {CWStr(u"wide")}, "IDE"},
			{"<{}>", {CStrNonTracked("non-tracked")}, "<non-tracked>"},
			{"<{l5}>", {static_cast<char const *>("c")}, "<    c>"},
			{"<{a-1,l5}>", {static_cast<char const *>("c")}, "< c   >"},
			{"<{}|{sj2}>", {CStrFixed256(), CWStrFixed128()}, "<|  >"},
			{"{} {}", {mc_Ab, int32_t(5)}, "ab 5"},
			{"{0}{*2}", {mc_Ab, int32_t(5), CStr("1")}, "ab5"},
			{"{*1}", {mc_Ab, CStr("0x0")}, "ab"},
			{"<{}>", {fg_MStr("narrow", CMStr::EWidth_8)}, "<narrow>"},
			{"{cu}", {fg_MStr("wide", CMStr::EWidth_16)}, "WIDE"},
			{"{sj7}", {fg_MStr("wider", CMStr::EWidth_32)}, "  wider"},
			{"[{}]", {CMStr()}, "[]"},
			{"{*1}", {mc_Ab, fg_MStr("0", CMStr::EWidth_32)}, "ab"},
		};
		return s_Rows;
	}

	// Turns the 8-bit row text into the unit type of the output under test.
	template <typename t_CUnit>
	std::basic_string<t_CUnit> fg_Widen(char const *_pText)
	{
		std::basic_string<t_CUnit> Result;
		// The cast to unsigned char keeps units above 0x7F intact. Where char is signed, 0xFC
		// would otherwise reach a 16-bit unit as 0xFFFC.
		for (; *_pText; ++_pText)
			Result.push_back(t_CUnit(static_cast<unsigned char>(*_pText)));
		return Result;
	}

	// Brings output of any unit width into one comparable form. The length comes from the caller,
	// so a zero unit inside the text would be compared too and not end it.
	template <typename t_CUnit>
	std::u32string fg_Units(t_CUnit const *_pText, mint _Length)
	{
		std::u32string Result;
		// Going through the unsigned type first stops sign extension: a signed char 0xDC becomes
		// 0xDC, not 0xFFFFFFDC.
		for (mint i = 0; i < _Length; ++i)
			Result.push_back(char32_t(std::make_unsigned_t<t_CUnit>(_pText[i])));
		return Result;
	}

	// Renders one row through the real calls: construct with the format text, add the arguments in
	// order, then f_GetStr. The result is returned as plain units, so the caller needs to know
	// nothing of the string type.
	template <typename t_CTraits>
	std::u32string fg_Render(CRow const &_Row)
	{
		using CFormat = TCFormat<t_CTraits>;
		using CUnit = typename CFormat::CUnit;
		// Must outlive Format, which borrows the format text and does not copy it.
		auto Text = fg_Widen<CUnit>(_Row.m_pFormat);
		// A local copy gives the visitor lvalues that stay in place until both renderings are
		// done. The vector must not grow or be destroyed before then, since f_AddArg is handed its
		// elements by reference.
		std::vector<CArg> Args = _Row.m_Args;
		CFormat Format(Text.c_str());
		for (auto &Arg : Args)
			std::visit(
				[&](auto &_Value) {
					// This type is handed over as a temporary, which f_AddArg accepts for it,
					// although it refuses temporaries of types such as int32_t and CStr.
					if constexpr (std::is_same_v<std::remove_cvref_t<decltype(_Value)>, CStrFormatUInt64ByValue>)
						Format.f_AddArg(CStrFormatUInt64ByValue(_Value));
					else
						Format.f_AddArg(_Value);
				},
				Arg);
		auto Output = Format.f_GetStr();
		auto Again = Format.f_GetStr(); // rendering twice gives the same text
		// Catches state left over from the first rendering. If the counter of unindexed
		// placeholders were not reset, "{1}{}{}" with two arguments would run out of range the
		// second time.
		EXPECT_EQ(fg_Units(Output.f_GetStr(), Output.f_GetLength()), fg_Units(Again.f_GetStr(), Again.f_GetLength()));
		return fg_Units(Output.f_GetStr(), Output.f_GetLength());
	}

	// _Capacity is the number of units the output can hold without its terminator.
	template <typename t_CTraits>
	void fg_RunTable(mint _Capacity)
	{
		for (auto const &Row : fg_Rows())
		{
			auto Expected = fg_Units(Row.m_Expected.c_str(), mint(Row.m_Expected.size()));
			// A fixed output must hold exactly the start of the full text. The 29 units of
			// "###format var out of range###" become "###format var ou" at capacity 16. Cutting at
			// any unit is right only because no row yields UTF-8, which is cut at whole
			// characters.
			if (mint(Expected.size()) > _Capacity)
				Expected.resize(size_t(_Capacity));
			// EXPECT and not ASSERT, so one failing row does not hide the rows after it; the
			// format text in the message tells which row it was.
			EXPECT_EQ(fg_Render<t_CTraits>(Row), Expected) << "format: " << Row.m_pFormat;
		}
	}
}

// INT64_MAX means no limit: no expected text is ever cut for the dynamic strings.
TEST(FormatTable, CStr) { fg_RunTable<CStrTraits_CStr>(INT64_MAX); }
TEST(FormatTable, CWStr) { fg_RunTable<CStrTraits_CWStr>(INT64_MAX); }
TEST(FormatTable, CUStr) { fg_RunTable<CStrTraits_CUStr>(INT64_MAX); }
TEST(FormatTable, CStrNonTracked) { fg_RunTable<CStrTraits_CStrNonTracked>(INT64_MAX); }
// For the fixed strings the limit is one below the number in the name, as the last unit is kept
// for the terminator: 17 leaves 16.
TEST(FormatTable, Fixed17) { fg_RunTable<CStrFixed17>(16); }
TEST(FormatTable, Fixed64) { fg_RunTable<CStrFixed64>(63); }
// Names the traits in full, where the other fixed outputs pass the string type itself to TCFormat.
TEST(FormatTable, Fixed256) { fg_RunTable<TCTCStrTraits<TCStrTraits<char, CDefaultStrParams>, CStrFixed256>>(255); }
// The smallest capacity in the table, so it cuts the most rows.
TEST(FormatTable, FixedWide16) { fg_RunTable<CWStrFixed16>(15); }
TEST(FormatTable, FixedWide128) { fg_RunTable<CWStrFixed128>(127); }
