// The decoder of system texts: the platform's decoding by character set, and the library's wrapper.

#include "platform/code_page.h"
#include "tests/str/str_test_util.h"

#include <cerrno>

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	// Decodes in two passes: a null buffer of size 0 yields the number of units needed, then a
	// buffer of exactly that size is filled. The '?' filler makes units that were counted but not
	// written visible in the comparison.
	std::u16string fg_Decode(char const *_pCodeSet, std::string const &_Bytes)
	{
		auto Needed = NPlatform::fg_DecodeToUtf16(_pCodeSet, _Bytes.data(), _Bytes.size(), nullptr, 0);
		// EXPECT is used because an ASSERT can only appear in a function that returns void.
		EXPECT_EQ(Needed.m_Error, 0) << _pCodeSet;
		std::u16string Units(Needed.m_nUnits, u'?');
		auto Written = NPlatform::fg_DecodeToUtf16(_pCodeSet, _Bytes.data(), _Bytes.size(), Units.data(), Units.size());
		EXPECT_EQ(Written.m_nUnits, Needed.m_nUnits) << _pCodeSet;
		return Units;
	}
}

TEST(CodePage, DecodesByCharacterSetWithReplacementForBadBytes)
{
	struct CCase
	{
		char const *m_pCodeSet;
		std::string m_Bytes;
		std::u16string m_Units;
	};
	// The number of U+FFFD units shows where decoding resumes. E2 82 is a valid start and is
	// replaced as one piece, but A0 may not follow ED, so ED, A0 and BD are replaced one by one.
	CCase const Cases[] = {
		{"UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600"},
		{"UTF-8", "\xEF\xBB\xBF", u"\uFEFF"},
		{"UTF-8", "a\xFF"
				  "b",
			u"a\uFFFDb"},
		{"UTF-8", "\xC0\xAF", u"\uFFFD\uFFFD"}, // overlong: lead and continuation apart
		{"UTF-8", "\xE2\x82", u"\uFFFD"}, // truncated: one maximal subpart
		{"UTF-8", "\xE2\x82"
				  "A",
			u"\uFFFDA"},
		{"UTF-8", "\xED\xA0\xBD", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
		{"UTF-8", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
		{"UTF-8", std::string("ab\0cd", 5), u"ab"}, // stops at a zero byte
		{"ANSI_X3.4-1968", "ok\x80", u"ok\uFFFD"},
		{"ISO-8859-1", "caf\xE9\xFF", u"caf\u00E9\u00FF"},
		{"CP1252", "\x80\x9F", u"\u20AC\u0178"},
		{"CP1252", "\x81", u"\uFFFD"}, // unassigned in the code page
		{"SHIFT_JIS", "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
		{"SHIFT_JIS", "\x93", u"\uFFFD"}, // cut in the middle of a character
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Decode(Case.m_pCodeSet, Case.m_Bytes), Case.m_Units) << Case.m_pCodeSet << " " << Case.m_Bytes;
}

TEST(CodePage, AnUnknownCharacterSetReportsTheFailedCall)
{
	// The failure is returned as a value, with the error number and the name of the call. The
	// wrapper below turns that pair into an exception.
	auto Result = NPlatform::fg_DecodeToUtf16("NO-SUCH-CHARSET", "abc", 3, nullptr, 0);
	EXPECT_EQ(Result.m_Error, EINVAL);
	EXPECT_STREQ(Result.m_pFailedCall, "iconv_open");
	try
	{
		NSys::NStr::fg_ThrowSystemDecodeError(Result.m_pFailedCall, Result.m_Error);
	}
	catch (NException::CExceptionSystemImplementation const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetMessageText(), "Linux returned an error from iconv_open: Invalid argument");
		// Returning from the handler skips the ADD_FAILURE below, which is reached only when
		// nothing was thrown.
		return;
	}
	ADD_FAILURE();
}

TEST(CodePage, OutputStopsAtItsCapacity)
{
	char16_t Units[3] = {u'x', u'x', u'x'};
	// The buffer has 3 units but only 2 are offered, so the last x must survive. With a buffer
	// given, the result counts the 2 units written, not the 6 the text would need.
	auto Result = NPlatform::fg_DecodeToUtf16("ISO-8859-1", "abcdef", 6, Units, 2);
	EXPECT_EQ(Result.m_nUnits, 2u);
	EXPECT_EQ(std::u16string(Units, 3), u"abx");
}

// The locale set by the base fixture decides the character set, so the bytes below decode as UTF-8
// whatever the default locale is.
class SystemDecode : public CUtf8LocaleTest
{
};

TEST_F(SystemDecode, GivesATerminatedUtf16StringMeasuredOnFirstUse)
{
	CWStr Decoded = NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>("caf\xC3\xA9");
	EXPECT_EQ(Decoded.f_GetEncoding(), EStrEncoding_Utf);
	ASSERT_NE(Decoded.f_GetBlock(), nullptr);
	// Checked before fg_UnitsOf asks for the length, since that is the first use that needs a
	// measurement.
	EXPECT_EQ(Decoded.f_GetBlock()->f_GetLengthWord() & CStrBlock::mc_LengthMask, CStrBlock::mc_NotMeasured);
	EXPECT_EQ(fg_UnitsOf(Decoded), (CUnits{'c', 'a', 'f', 0xE9}));
	EXPECT_GE(NVyrTest::fg_UnitsOf(Decoded).size(), 4u);

	CWStrNonTracked Empty = NSys::NStr::fg_SystemDecodeAnsiStr<CWStrNonTracked>("");
	// Unlike a default-constructed string, a decoded empty text has a block, so a null block is no
	// test for emptiness here.
	EXPECT_NE(Empty.f_GetBlock(), nullptr); // holds only the terminator
	EXPECT_EQ(Empty.f_GetLength(), 0);
	EXPECT_EQ(Empty.f_GetEncoding(), EStrEncoding_Utf);

	CWStr FromStr = NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(CStr("\xEF\xBB\xBFx"));
	EXPECT_EQ(fg_UnitsOf(FromStr), (CUnits{0xFEFF, 'x'})); // the decoder keeps the mark; its callers skip it
	// The source handle has no block at all, and the result must still be an empty text.
	EXPECT_EQ(NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(CStr()).f_GetLength(), 0);
}
