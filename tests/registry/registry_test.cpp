#include "vyr/registry/registry.h"

#include "vyr/stream/binary_stream_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace NVyr;
using NRegistry::CRegistry;
using NStr::CStr;

namespace
{
	// Children in order as "key#sequence=value", a block as "{...}", siblings separated by blanks.
	std::string fg_Dump(CRegistry const &_Node)
	{
		std::string Result;
		for (CRegistry const &Child : _Node.f_GetChildren())
		{
			if (!Result.empty())
				Result += ' ';
			Result += Child.f_GetNodeKey().m_Key.f_GetStr();
			Result += '#' + std::to_string(Child.f_GetNodeKey().m_Sequence) + '=';
			Result += Child.f_GetNodeValue().f_GetStr();
			if (!Child.f_GetChildren().f_IsEmpty())
				Result += '{' + fg_Dump(Child) + '}';
		}
		return Result;
	}

	void fg_ParseBytes(CRegistry &_Registry, std::string const &_Bytes)
	{
		NStream::CBinaryStreamMemory Stream;
		Stream.f_FeedBytes(_Bytes.data(), mint(_Bytes.size()));
		Stream.f_SetPosition(0);
		_Registry.f_ParseStream(Stream);
	}

	// The parse error's message, or "" when the text parsed.
	std::string fg_ParseError(CRegistry &_Registry, std::string const &_Text)
	{
		try
		{
			fg_ParseBytes(_Registry, _Text);
		}
		catch (NException::CException const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetClassName(), "CException");
			return Exception.f_GetMessageText();
		}
		return "";
	}

	struct CParseCase
	{
		char const *m_pText;
		char const *m_pTree; // what stands in the tree afterwards, also after an error
		char const *m_pError;
	};

	// Q = ", B = \ in the comments.
	CParseCase const mc_ParseCases[] = {
		// Blanks, comments, leaves, repeated keys
		{"", "", ""},
		{" \t\r\n\b// line\n/* block\n */ // last line without end", "", ""},
		{"Host localhost Port 5000", "Host#0=localhost Port#1=5000", ""},
		{"Port 5000 Host localhost", "Host#1=localhost Port#0=5000", ""},
		{"A 1 A 2 A 3", "A#0=1 A#1=2 A#2=3", ""},
		{"b 1 a 2 b 3 ab 4 B 5", "B#4=5 a#1=2 ab#3=4 b#0=1 b#2=3", ""},
		{"K\vV", "", "(1): Mismatching key/value pairs within scope"}, // 0x0B is no blank
		{"K\xC3\xA9 \xE2\x82\xAC", "K\xC3\xA9#0=\xE2\x82\xAC", ""},
		// Blocks
		{"TestSettings { DoSetup 1 }", "TestSettings#0={DoSetup#0=1}", ""},
		{"K V { a b }", "K#0=V{a#0=b}", ""},
		{"K{a b}L{c d}", "K#0={a#0=b} L#1={c#0=d}", ""},
		{"K { } L M", "K#0= L#1=M", ""},
		{"K V { a b } { c d }", "K#0=V{a#0=b}", "(1): You cannot specify two child sections for one key"},
		{"K {\n}\n{ c d }", "K#0=", "(3): You cannot specify two child sections for one key"},
		{"{ a b }", "", "(1): Children without key not supported"},
		{"K V\n  { a b }\n{", "K#0=V{a#0=b}", "(3): You cannot specify two child sections for one key"},
		{"K", "", "(1): Mismatching key/value pairs within scope"},
		{"K { a }", "K#0=", "(1): Mismatching key/value pairs within scope"},
		{"K {\n a b\n c\n}", "K#0={a#0=b}", "(3): Mismatching key/value pairs within scope"},
		{"K { a b", "K#0={a#0=b}", "(1): No matching '}' found"},
		{"x y\nK {\n { a b } ", "K#1= x#0=y", "(3): Children without key not supported"},
		{"a b }", "a#0=b", "(1): No matching '{' found"},
		{"a b\n\n}\nc d", "a#0=b", "(3): No matching '{' found"},
		// Quoted parts: escapes Bq, BB, Bn, Br, Bt; anything else is refused
		{"K \"x\\ty\"", "K#0=x\ty", ""},
		{"K \"\\\"\\\\\\n\\r\\t\"", "K#0=\"\\\n\r\t", ""},
		{"K \"{ } // /* \n\"", "K#0={ } // /* \n", ""},
		{"K \"x\\qy\"", "", "(1): Invalid escape character"},
		{"K\n\"x\\", "", "(2): Invalid escape character"},
		{"K \"abc", "", "(1): No matching end for escaped text (\")"},
		{"K\n\"abc\n\n", "", "(2): No matching end for escaped text (\")"},
		{"K \"a b\"c", "K#0=a bc", ""},
		{"K a\"b\"c\"\"d", "K#0=abcd", ""},
		{"\"\" V", "#0=V", ""},
		{"\"\" \"\"", "#0=", ""},
		// Continuations
		{"K ab\\\n  cd", "K#0=abcd", ""},
		{"K ab\\ \"c d\"\\\\\n e", "K#0=abc de", ""},
		{"K \\\n v", "K#0=v", ""},
		{"K ab\\", "", "(1): \\ needs to be followed with a continuation of the text"},
		{"K ab\\ {", "", "(1): \\ needs to be followed with a continuation of the text"},
		{"K\nab\\\n}", "", "(2): \\ needs to be followed with a continuation of the text"},
		{"K ab\\ // c", "", "(1): \\ needs to be followed with a continuation of the text"},
		{"K ab\\ /* c */", "", "(1): \\ needs to be followed with a continuation of the text"},
		// Slashes
		{"K a/b", "K#0=a/b", ""},
		{"K /", "K#0=/", ""},
		{"K ab//c", "K#0=ab", ""},
		{"K ab/*c*/ d", "K#0=ab", "(1): Mismatching key/value pairs within scope"},
		{"K/*c*/V", "K#0=V", ""},
		{"K /*/ V */ W", "K#0=W", ""},
		{"K a/*c", "K#0=a", "(1): No end found for block comment"},
		{"K a\n\n/*c\n", "K#0=a", "(3): No end found for block comment"},
		// A quoted part or a run taken as it stands, up to whatever ends the identifier
		{"K \"v\"", "K#0=v", ""},
		{"K \"v\"//c\nL \"w\"/*c*/M \"\"", "K#0=v L#1=w M#2=", ""},
		{"K \"v\"{a \"b\"}", "K#0=v{a#0=b}", ""},
		{"K \"v\"}", "K#0=v", "(1): No matching '{' found"},
		{"K \"a\\\"\"b \"c\"\\\n d", "K#0=a\"b", "(1): Mismatching key/value pairs within scope"},
		{"K ab\"c\" L a/\"b\"/", "K#0=abc L#1=a/b/", ""},
		{"\\\nK V", "K#0=V", ""},
		{"A 1\r\nB \"2\"\r\n// c\r\nC\r\n{\r\nD 3\r\n}\r\n", "A#0=1 B#1=2 C#2={D#0=3}", ""},
	};

	TEST(RegistryParse, TextGivesTreeOrError)
	{
		for (CParseCase const &Case : mc_ParseCases)
		{
			SCOPED_TRACE(Case.m_pText);
			CRegistry Registry;
			EXPECT_EQ(fg_ParseError(Registry, Case.m_pText), Case.m_pError);
			EXPECT_EQ(fg_Dump(Registry), Case.m_pTree);
		}
	}

	TEST(RegistryParse, ErrorNamesTheRaisingFunction)
	{
		struct CCase
		{
			char const *m_pText;
			char const *m_pFunction;
		} const Cases[] = {
			{"K \"x\\q\"", "fsp_ParseIdentifierStr"},
			{"K { a }", "fpr_Parse"},
			{"}", "fp_Parse"},
		};
		for (auto const &Case : Cases)
		{
			CRegistry Registry;
			try
			{
				fg_ParseBytes(Registry, Case.m_pText);
				ADD_FAILURE() << Case.m_pText;
			}
			catch (NException::CException const &Exception)
			{
				std::string Function = Exception.f_GetFunction();
				std::string Tail = std::string(">::") + Case.m_pFunction;
				EXPECT_TRUE(Function.starts_with("NVyr::NRegistry::TCRegistry<") && Function.ends_with(Tail)) << Function;
				EXPECT_NE(std::string(Exception.f_GetFile()).find("registry.cpp"), std::string::npos);
			}
		}
	}

	// Each node is told as it is made, in text order, with where its key and value began: quoted, assembled
	// and continued values too, and -1 for a key followed by its block.
	TEST(RegistryParse, EachNodeIsToldWithWhereItStood)
	{
		std::string const Text = "A 1\nB \"x\\ty\" {\n  C\n  {\n    D e\\\n f\n  }\n}\n";
		CRegistry Registry;
		std::vector<std::string> Told;
		Registry.f_Parse(
			CStr(Text.c_str()),
			[](void *_pContext, CRegistry const &_Node, mint _KeyPosition, mint _ValuePosition) {
				std::string const Parent = _Node.f_GetParent() && _Node.f_GetParent()->f_GetParent() ? _Node.f_GetParent()->f_GetNodeKey().m_Key.f_GetStr() : "";
				static_cast<std::vector<std::string> *>(_pContext)->push_back(Parent + "/" + _Node.f_GetNodeKey().m_Key.f_GetStr() + "=" + _Node.f_GetNodeValue().f_GetStr()
					+ " " + std::to_string(_KeyPosition) + " " + std::to_string(_ValuePosition));
			},
			&Told);
		EXPECT_EQ(Told, (std::vector<std::string>{"/A=1 0 2", "/B=x\ty 4 6", "B/C= 17 -1", "C/D=ef 27 29"}));
		// The tree is what a parse without the observer makes.
		CRegistry Plain;
		Plain.f_Parse(CStr(Text.c_str()));
		EXPECT_STREQ(Registry.f_GetValue(CStr("B/C/D"), CStr()).f_GetStr(), Plain.f_GetValue(CStr("B/C/D"), CStr()).f_GetStr());
	}

	TEST(RegistryParse, StreamReplacesChildrenKeepsOwnKeyAndValue)
	{
		CRegistry Registry;
		Registry.f_SetKey("Root");
		Registry.f_SetValue("RootValue");
		fg_ParseBytes(Registry, "A 1 B { C 2 }");
		fg_ParseBytes(Registry, "D 3 \"\" 4");
		// Sequence numbers go on from the removed children: they are never reused.
		EXPECT_EQ(fg_Dump(Registry), "#3=4 D#2=3");
		EXPECT_STREQ(Registry.f_GetNodeKey().m_Key.f_GetStr(), "Root");
		EXPECT_STREQ(Registry.f_GetNodeValue().f_GetStr(), "RootValue");
		Registry.f_CreateChild("D")->f_SetValue("5");
		EXPECT_EQ(fg_Dump(Registry), "#3=4 D#2=3 D#4=5");
		// A renamed child moves to its place among its siblings.
		Registry.f_GetKey("D")->f_SetKey("E");
		EXPECT_EQ(fg_Dump(Registry), "#3=4 D#4=5 E#2=3");
		EXPECT_STREQ(Registry.f_GetValue("E", CStr()).f_GetStr(), "3");

		// The stream is read from its position, and the text ends at a zero byte.
		NStream::CBinaryStreamMemory Stream;
		Stream.f_FeedBytes("skip E 4\0F 5", 12);
		Stream.f_SetPosition(5);
		Registry.f_ParseStream(Stream);
		EXPECT_EQ(fg_Dump(Registry), "E#5=4");

		// A parse error keeps only what the new text built.
		EXPECT_EQ(fg_ParseError(Registry, "F 5 G"), "(1): Mismatching key/value pairs within scope");
		EXPECT_EQ(fg_Dump(Registry), "F#6=5");
	}

	// A stream that fails part-way through reading.
	class CFailingStream : public NStream::CBinaryStreamMemory
	{
	public:
		void f_ConsumeBytes(void *, mint) override { DVyrThrow(NException::CException, "Read failed"); }
	};

	TEST(RegistryParse, StreamFailureLeavesNoChildren)
	{
		CRegistry Registry;
		fg_ParseBytes(Registry, "A 1");
		CFailingStream Stream;
		Stream.f_FeedBytes("B 2", 3);
		Stream.f_SetPosition(0);
		EXPECT_THROW(Registry.f_ParseStream(Stream), NException::CException);
		EXPECT_EQ(fg_Dump(Registry), "");
	}

	// n pairs "K<j> V<j>.<Tag>", so that a text left over from another read shows in the values.
	std::string fg_PairsText(int _nPairs, std::string const &_Tag)
	{
		std::string Text;
		for (int j = 0; j < _nPairs; ++j)
			Text += "K" + std::to_string(j) + " V" + std::to_string(j) + "." + _Tag + "\n";
		return Text;
	}

	void fg_ExpectPairs(CRegistry const &_Registry, int _nPairs, std::string const &_Tag)
	{
		size_t nChildren = 0;
		for (CRegistry const &Child : _Registry.f_GetChildren())
		{
			(void)Child;
			++nChildren;
		}
		EXPECT_EQ(nChildren, size_t(_nPairs));
		for (int j = 0; j < _nPairs; ++j)
		{
			std::string const Key = "K" + std::to_string(j);
			EXPECT_EQ(std::string(_Registry.f_GetValue(CStr(Key.c_str()), CStr("missing")).f_GetStr()), "V" + std::to_string(j) + "." + _Tag) << Key;
		}
	}

	// A stream that, on its first read, has another registry read a stream of its own: the reads on one thread
	// each keep their own text.
	class CParsingStream : public NStream::CBinaryStreamMemory
	{
	public:
		CRegistry *m_pOther = nullptr;
		std::string m_OtherText;
		void f_ConsumeBytes(void *_pDestination, mint _Count) override
		{
			if (CRegistry *pOther = std::exchange(m_pOther, nullptr))
				fg_ParseBytes(*pOther, m_OtherText);
			NStream::CBinaryStreamMemory::f_ConsumeBytes(_pDestination, _Count);
		}
	};

	// Reads on one thread take the block of the text read before them: longer and shorter texts, a marked
	// one, a failed one and a read within a read each give their own tree.
	TEST(RegistryParse, ReadsOfLongerAndShorterTextsOnOneThread)
	{
		CRegistry First;
		CRegistry Second;
		fg_ParseBytes(First, fg_PairsText(3000, "a"));
		fg_ExpectPairs(First, 3000, "a");
		fg_ParseBytes(Second, fg_PairsText(40, "b"));
		fg_ExpectPairs(Second, 40, "b");
		fg_ParseBytes(First, fg_PairsText(2999, "c"));
		fg_ExpectPairs(First, 2999, "c");
		fg_ParseBytes(First, fg_PairsText(5000, "d"));
		fg_ExpectPairs(First, 5000, "d");
		fg_ExpectPairs(Second, 40, "b");
		fg_ParseBytes(Second, "\xEF\xBB\xBF" + fg_PairsText(100, "e"));
		fg_ExpectPairs(Second, 100, "e");
		EXPECT_EQ(fg_ParseError(Second, fg_PairsText(10, "f") + "Unpaired"), "(11): Mismatching key/value pairs within scope");
		fg_ExpectPairs(Second, 10, "f");
		fg_ParseBytes(Second, fg_PairsText(7, "g"));
		fg_ExpectPairs(Second, 7, "g");

		CParsingStream Stream;
		std::string const Outer = fg_PairsText(400, "h");
		Stream.f_FeedBytes(Outer.data(), mint(Outer.size()));
		Stream.f_SetPosition(0);
		Stream.m_pOther = &Second;
		Stream.m_OtherText = fg_PairsText(600, "i");
		First.f_ParseStream(Stream);
		fg_ExpectPairs(First, 400, "h");
		fg_ExpectPairs(Second, 600, "i");

		// A thread that ends with a text kept.
		std::thread Reader([&] { fg_ParseBytes(Second, fg_PairsText(50, "j")); });
		Reader.join();
		fg_ExpectPairs(Second, 50, "j");
	}

	struct CEncodingCase
	{
		std::string m_Bytes;
		char const *m_pValue;
		NStr::EStrEncoding m_Tag;
	};

	TEST(RegistryParse, ByteOrderMarks)
	{
		using namespace std::string_literals;
		CEncodingCase const Cases[] = {
			// Without a mark the bytes pass as they stand.
			{"K \xC3\xA9", "\xC3\xA9", NStr::EStrEncoding_CodePoint},
			// UTF-8: one byte per code point while all fit, else UTF-8.
			{"\xEF\xBB\xBFK \xC3\xA9", "\xE9", NStr::EStrEncoding_CodePoint},
			{"\xEF\xBB\xBFK \xE2\x82\xAC", "\xE2\x82\xAC", NStr::EStrEncoding_Utf},
			{"\xEF\xBB\xBFK \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", NStr::EStrEncoding_Utf},
			// UTF-16 both orders, a pair combined; an odd last byte is not read.
			{"\xFF\xFEK\0 \0\xE9\0"s, "\xE9", NStr::EStrEncoding_CodePoint},
			{"\xFE\xFF\0K\0 \x20\xAC"s, "\xE2\x82\xAC", NStr::EStrEncoding_Utf},
			{"\xFF\xFEK\0 \0\x3D\xD8\x00\xDE!"s, "\xF0\x9F\x98\x80", NStr::EStrEncoding_Utf},
			// UTF-32 both orders.
			{"\xFF\xFE\0\0K\0\0\0 \0\0\0\xE9\0\0\0"s, "\xE9", NStr::EStrEncoding_CodePoint},
			{"\0\0\xFE\xFF\0\0\0K\0\0\0 \0\x01\xF6\x00"s, "\xF0\x9F\x98\x80", NStr::EStrEncoding_Utf},
		};
		for (CEncodingCase const &Case : Cases)
		{
			SCOPED_TRACE(testing::PrintToString(Case.m_Bytes));
			CRegistry Registry;
			fg_ParseBytes(Registry, Case.m_Bytes);
			EXPECT_EQ(fg_Dump(Registry), "K#0="s + Case.m_pValue);
			CRegistry const *pK = Registry.f_GetKey("K");
			ASSERT_NE(pK, nullptr);
			EXPECT_EQ(pK->f_GetNodeValue().f_GetEncoding(), Case.m_Tag);
		}
	}

	// A fixed tree for the lookups.
	class RegistryLookup : public testing::Test
	{
	protected:
		void SetUp() override
		{
			fg_ParseBytes(m_Registry, "Host localhost Port 5000 A 1 A 2 A 3\n"
									  "TestSettings { DoSetup 1 } TestSettings { DoSetup 2 Extra x }\n"
									  "\"\" Empty { \"\" Deeper } Outer { Inner { Leaf v } }");
		}
		CRegistry m_Registry;
	};

	TEST_F(RegistryLookup, ValueByPath)
	{
		struct CCase
		{
			char const *m_pPath;
			char const *m_pValue; // the default "-" when nothing is found
		} const Cases[] = {
			{"Port", "5000"},
			{"port", "-"},
			{"A", "1"},
			{"TestSettings/DoSetup", "1"},
			{"TestSettings/Extra", "-"}, // only the first of the repeated keys is reached
			{"TestSettings/", ""},
			{"TestSettings//", "-"},
			{"/TestSettings", "-"},
			{"", "Empty"},
			{"/", "Empty"},
			{"//", "Deeper"},
			{"Outer/Inner/Leaf", "v"},
			{"Outer/Inner/Leaf/", "v"},
			{"Outer/Inner/Leaf/More", "-"},
			{"Outer/Missing/Leaf", "-"},
		};
		CStr const Default("-");
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pPath);
			CStr const &Value = m_Registry.f_GetValue(Case.m_pPath, Default);
			EXPECT_STREQ(Value.f_GetStr(), Case.m_pValue);
			EXPECT_EQ(&Value == &Default, std::string(Case.m_pValue) == "-");
		}
	}

	TEST_F(RegistryLookup, FindKeyOrParentReportsTheMissingSegment)
	{
		CStr Path("Outer/Inner/Missing/Leaf");
		CStr Missing;
		CRegistry *pParent = nullptr;
		EXPECT_EQ(m_Registry.f_FindKeyOrParent(Path, &Missing, &pParent), nullptr);
		EXPECT_STREQ(Missing.f_GetStr(), "Missing");
		EXPECT_EQ(pParent, m_Registry.f_GetKey("Outer/Inner"));
		EXPECT_TRUE(Path.f_IsEmpty());

		Path = "Port";
		CRegistry *pPort = m_Registry.f_FindKey(Path, &Missing);
		ASSERT_NE(pPort, nullptr);
		EXPECT_STREQ(pPort->f_GetNodeValue().f_GetStr(), "5000");
		EXPECT_EQ(pPort->f_GetParent(), &m_Registry);
		EXPECT_EQ(m_Registry.f_GetKey("Outer")->f_GetKey("Inner/Leaf"), m_Registry.f_GetKey("Outer/Inner/Leaf"));
	}

	// Siblings stand in byte order of their keys (unsigned, a prefix first), equal keys in text order, and a
	// path finds the first of them: keys around 7 and 8 bytes long, sharing long beginnings, with high bytes.
	TEST(RegistryTree, SiblingOrderAndLookupForMixedKeys)
	{
		std::vector<std::string> const Keys = {"Key", "Key1", "Key10", "Key100", "Section", "Section1", "Section2", "SectionA",
			"Section10", "SectionAB", "Sectio", "Sectiom", "Sectioo", "LongCommonPrefixA", "LongCommonPrefixB", "LongCommonPrefix",
			"\xC3\xA9t\xC3\xA9", "\xFF", "\x7F", "a", "aaaaaaa", "aaaaaaaa", "aaaaaab", "aaaaaaab", "A", "_"};
		std::string Text;
		std::vector<std::pair<std::string, std::string>> Expected; // key, value in sibling order
		for (int Round = 0; Round < 3; ++Round)
		{
			for (size_t i = 0; i < Keys.size(); ++i)
			{
				size_t const iKey = (i * 7 + size_t(Round) * 5) % Keys.size();
				std::string const Value = std::to_string(Round) + "-" + std::to_string(i);
				Text += "\"" + Keys[iKey] + "\" " + Value + "\n";
				Expected.emplace_back(Keys[iKey], Value);
			}
		}
		std::stable_sort(Expected.begin(), Expected.end(), [](auto const &_Left, auto const &_Right) { return _Left.first < _Right.first; });

		CRegistry Registry;
		fg_ParseBytes(Registry, Text);
		std::vector<std::pair<std::string, std::string>> Got;
		for (CRegistry const &Child : Registry.f_GetChildren())
			Got.emplace_back(Child.f_GetNodeKey().m_Key.f_GetStr(), Child.f_GetNodeValue().f_GetStr());
		EXPECT_EQ(Got, Expected);

		CStr const Default("-");
		for (size_t i = 0; i < Expected.size(); ++i)
		{
			if (i > 0 && Expected[i - 1].first == Expected[i].first)
				continue;
			EXPECT_EQ(Registry.f_GetValue(Expected[i].first.c_str(), Default).f_GetStr(), Expected[i].second) << Expected[i].first;
			EXPECT_STREQ(Registry.f_GetValue((Expected[i].first + "x").c_str(), Default).f_GetStr(), "-") << Expected[i].first;
		}

		// A renamed child moves to its new place and is found under its new key only.
		CRegistry *pChild = Registry.f_GetKey("Section1");
		ASSERT_NE(pChild, nullptr);
		pChild->f_SetKey("Sectio0");
		EXPECT_EQ(Registry.f_GetKey("Sectio0"), pChild);
		EXPECT_NE(Registry.f_GetKey("Section1"), pChild);
		std::string Previous;
		for (CRegistry const &Child : Registry.f_GetChildren())
		{
			std::string Key = Child.f_GetNodeKey().m_Key.f_GetStr();
			EXPECT_LE(Previous, Key);
			Previous = Key;
		}
	}

	// Nesting deeper than the cap is a parse error, not a stack overflow.
	TEST(RegistryTree, NestingIsCapped)
	{
		auto fNested = [](uint32_t _Levels) {
			std::string Text;
			for (uint32_t i = 0; i < _Levels; ++i)
				Text += "K {";
			Text += "L v";
			for (uint32_t i = 0; i < _Levels; ++i)
				Text += '}';
			return Text;
		};
		CRegistry Registry;
		EXPECT_EQ(fg_ParseError(Registry, fNested(CRegistry::mc_MaxNesting)), "");
		std::string Path;
		for (uint32_t i = 0; i < CRegistry::mc_MaxNesting; ++i)
			Path += "K/";
		EXPECT_STREQ(Registry.f_GetValue((Path + "L").c_str(), CStr()).f_GetStr(), "v");

		EXPECT_EQ(fg_ParseError(Registry, fNested(CRegistry::mc_MaxNesting + 1)), "(1): Child sections nested deeper than 256 levels");
		std::string Deep;
		for (int i = 0; i < 1000000; ++i)
			Deep += "K {\n";
		EXPECT_EQ(fg_ParseError(Registry, Deep), "(257): Child sections nested deeper than 256 levels");
	}

	// A chain far deeper than any stack could hold one frame per level.
	TEST(RegistryTree, DeepTreeIsDestroyedWithoutRecursion)
	{
		auto *pRoot = new CRegistry;
		CRegistry *pNode = pRoot;
		for (int i = 0; i < 2000000; ++i)
			pNode = pNode->f_CreateChild("K");
		delete pRoot;

		CRegistry Registry;
		pNode = &Registry;
		for (int i = 0; i < 2000000; ++i)
			pNode = pNode->f_CreateChild("K");
		fg_ParseBytes(Registry, "A 1");
		EXPECT_EQ(fg_Dump(Registry), "A#1=1");
	}

	// Copies of values outlive their nodes and edit safely, longer and shorter, whether the node's value was
	// read in place, assembled or set later.
	TEST(RegistryTree, ValueCopiesOutliveTheirNodesAndEditSafely)
	{
		CRegistry Registry;
		fg_ParseBytes(Registry, "A short B \"in quotes\" C value{ D deep } E \"esc\\\"aped\" F \"\"");
		std::vector<CStr> Copies;
		for (CRegistry const &Child : Registry.f_GetChildren())
			Copies.push_back(Child.f_GetNodeValue());
		Copies.push_back(Registry.f_GetValue("C/D", CStr()));

		// Replaced on the node, longer and shorter: the copies keep the old texts.
		CRegistry *pA = Registry.f_GetKey("A");
		ASSERT_NE(pA, nullptr);
		pA->f_SetValue(CStr("a much longer value than the one read"));
		EXPECT_STREQ(Registry.f_GetValue("A", CStr()).f_GetStr(), "a much longer value than the one read");
		pA->f_SetValue(CStr("s"));
		EXPECT_EQ(fg_Dump(Registry), "A#0=s B#1=in quotes C#2=value{D#0=deep} E#3=esc\"aped F#4=");

		fg_ParseBytes(Registry, "X 1");
		ASSERT_EQ(Copies.size(), 6u);
		char const *Expected[] = {"short", "in quotes", "value", "esc\"aped", "", "deep"};
		for (size_t i = 0; i < Copies.size(); ++i)
			EXPECT_STREQ(Copies[i].f_GetStr(), Expected[i]) << i;

		// Each copy is now its text's only holder: edits in place, shorter and longer.
		Copies[0].f_Replace("ort", "");
		EXPECT_STREQ(Copies[0].f_GetStr(), "sh");
		Copies[1] += " and a tail long enough to need another block";
		EXPECT_STREQ(Copies[1].f_GetStr(), "in quotes and a tail long enough to need another block");
		CStr Shared = Copies[2];
		Copies[2].f_Replace("value", "v");
		EXPECT_STREQ(Copies[2].f_GetStr(), "v");
		EXPECT_STREQ(Shared.f_GetStr(), "value");
		Copies[5] = CStr();
		EXPECT_EQ(fg_Dump(Registry), "X#5=1"); // numbers go on across re-reads
	}

	// Any node can be deleted on its own, a parsed one in a block with its value included: it leaves its
	// parent's tree with its subtree, and copies of its value live on.
	TEST(RegistryTree, DeletedNodesLeaveTheirParentAndFreeTheirBlocks)
	{
		CRegistry Registry;
		fg_ParseBytes(Registry, "A short B a-value-longer-than-fifteen C \"\" D d { E e } A again");
		CStr const Short = Registry.f_GetValue("A", CStr());
		CStr const Long = Registry.f_GetValue("B", CStr());
		for (char const *pPath : {"A", "B", "C", "D"})
		{
			CRegistry *pChild = Registry.f_GetKey(pPath);
			ASSERT_NE(pChild, nullptr) << pPath;
			delete pChild;
		}
		EXPECT_EQ(fg_Dump(Registry), "A#4=again");
		EXPECT_STREQ(Short.f_GetStr(), "short");
		EXPECT_STREQ(Long.f_GetStr(), "a-value-longer-than-fifteen");
		delete Registry.f_CreateChild("F");
		auto *pRoot = new CRegistry;
		pRoot->f_Parse("X x { Y y }");
		delete pRoot->f_GetKey("X/Y");
		EXPECT_EQ(fg_Dump(*pRoot), "X#0=x");
		delete pRoot;
	}

	// Long texts: the key table grows with the text, and a re-read removes a large tree while copies of some
	// of its values live on.
	TEST(RegistryTree, LargeTextParsedAgain)
	{
		std::string Text;
		for (int i = 0; i < 60000; ++i)
			Text += "Key" + std::to_string(i % 1500) + " Value" + std::to_string(i) + (i % 7 ? "\n" : " { Sub x }\n");
		CRegistry Registry;
		fg_ParseBytes(Registry, Text);
		CStr Kept = Registry.f_GetValue("Key1499", CStr());
		EXPECT_STREQ(Kept.f_GetStr(), "Value1499");
		fg_ParseBytes(Registry, Text);
		size_t nChildren = 0;
		uint32_t Previous = 0;
		std::string PreviousKey;
		for (CRegistry const &Child : Registry.f_GetChildren())
		{
			std::string Key = Child.f_GetNodeKey().m_Key.f_GetStr();
			if (Key == PreviousKey)
			{
				EXPECT_LT(Previous, Child.f_GetNodeKey().m_Sequence);
			}
			PreviousKey = Key;
			Previous = Child.f_GetNodeKey().m_Sequence;
			std::string Value = Child.f_GetNodeValue().f_GetStr();
			// Values are "Value<i>" with i % 1500 the key's number; the second read numbers from 60000.
			uint32_t const Line = Child.f_GetNodeKey().m_Sequence - 60000;
			EXPECT_EQ(Value, "Value" + std::to_string(Line));
			EXPECT_EQ(Key, "Key" + std::to_string(Line % 1500));
			++nChildren;
		}
		EXPECT_EQ(nChildren, 60000u);
		EXPECT_STREQ(Registry.f_GetValue("Key7/Sub", CStr()).f_GetStr(), "x");
		EXPECT_STREQ(Kept.f_GetStr(), "Value1499");
	}

	// A model of a parsed block: children in text order, each with its value and its own block.
	struct CModelNode
	{
		std::string m_Key;
		std::string m_Value;
		std::vector<CModelNode> m_Children;
	};

	// The dump fg_Dump gives for the model: siblings sorted by key bytes, equal keys in text order.
	std::string fg_ModelDump(std::vector<CModelNode> const &_Children, uint32_t _FirstSequence)
	{
		std::vector<size_t> Order(_Children.size());
		for (size_t i = 0; i < Order.size(); ++i)
			Order[i] = i;
		std::stable_sort(Order.begin(), Order.end(), [&](size_t _Left, size_t _Right) { return _Children[_Left].m_Key < _Children[_Right].m_Key; });
		std::string Result;
		for (size_t i : Order)
		{
			if (!Result.empty())
				Result += ' ';
			Result += _Children[i].m_Key + '#' + std::to_string(_FirstSequence + i) + '=' + _Children[i].m_Value;
			if (!_Children[i].m_Children.empty())
				Result += '{' + fg_ModelDump(_Children[i].m_Children, 0) + '}';
		}
		return Result;
	}

	// Keys repeat in every form a text can take: in place, quoted, assembled from quoted parts and
	// continuations (the same texts), long ones that share their first 7 bytes, more distinct keys than the
	// key table has slots, and the same keys in nested blocks between their parent's repetitions. Siblings
	// stand in key order and text order, on the first read and on a re-read that reuses the removed nodes.
	TEST(RegistryTree, RepeatedKeysInEveryFormKeepTextOrder)
	{
		std::mt19937 Random(26);
		std::vector<std::string> Keys;
		for (int i = 0; i < 3000; ++i)
			Keys.push_back(i % 3 ? "K" + std::to_string(i % 50) : "LongCommonPrefix" + std::to_string(i));
		// The same text written in four ways; the last two are assembled by the parser.
		auto fWriteKey = [&](std::string const &_Key) -> std::string {
			switch (Random() % 4)
			{
			case 0:
				return _Key;
			case 1:
				return '"' + _Key + '"';
			case 2:
				return _Key.substr(0, 1) + '"' + _Key.substr(1) + '"';
			default:
				return _Key.substr(0, 1) + "\\\n  " + _Key.substr(1);
			}
		};
		auto fValue = [&](size_t _i) -> std::pair<std::string, std::string> // text, value
		{
			switch (_i % 5)
			{
			case 0:
				return {"\"\"", ""};
			case 1:
				return {"v" + std::to_string(_i), "v" + std::to_string(_i)};
			case 2:
				return {"fifteen-bytes" + std::to_string(_i % 10) + "x", "fifteen-bytes" + std::to_string(_i % 10) + "x"};
			case 3:
				return {"a-value-longer-than-fifteen-" + std::to_string(_i), "a-value-longer-than-fifteen-" + std::to_string(_i)};
			default:
				return {"\"tab\\there\"", "tab\there"};
			}
		};
		std::vector<CModelNode> Model;
		std::string Text;
		for (size_t i = 0; i < 12000; ++i)
		{
			CModelNode Node;
			// Mostly a few keys over and over, now and then one of the many.
			Node.m_Key = Random() % 4 ? Keys[Random() % 60] : Keys[Random() % Keys.size()];
			auto [ValueText, Value] = fValue(i);
			Node.m_Value = Value;
			Text += fWriteKey(Node.m_Key) + ' ' + ValueText;
			if (i % 97 == 0)
			{
				Text += " {";
				for (size_t j = 0; j < 30; ++j)
				{
					CModelNode Child{Keys[(i + j * 7) % 60], "c" + std::to_string(j), {}};
					Text += ' ' + fWriteKey(Child.m_Key) + ' ' + Child.m_Value;
					Node.m_Children.push_back(std::move(Child));
				}
				Text += " }";
			}
			Text += '\n';
			Model.push_back(std::move(Node));
		}

		CRegistry Registry;
		fg_ParseBytes(Registry, Text);
		ASSERT_EQ(fg_Dump(Registry), fg_ModelDump(Model, 0));
		CStr const Default("-");
		EXPECT_EQ(Registry.f_GetValue(CStr(Model[0].m_Key.c_str()), Default).f_GetStr(), Model[0].m_Value);
		fg_ParseBytes(Registry, Text);
		ASSERT_EQ(fg_Dump(Registry), fg_ModelDump(Model, uint32_t(Model.size())));
	}

	// What a block made before an error stays in the tree, in order and searchable, the node whose block
	// was being parsed with it; the tree then goes on working.
	TEST(RegistryTree, ErrorLeavesEveryNodeMadeBeforeItInTheTree)
	{
		CRegistry Registry;
		EXPECT_EQ(fg_ParseError(Registry, "A 1 B 2 A 3 C { x 1 y 2 x 3 Z { q 1 } w } D 4"), "(1): Mismatching key/value pairs within scope");
		EXPECT_EQ(fg_Dump(Registry), "A#0=1 A#2=3 B#1=2 C#3={Z#3={q#0=1} x#0=1 x#2=3 y#1=2}");
		EXPECT_STREQ(Registry.f_GetValue("C/Z/q", CStr()).f_GetStr(), "1");
		EXPECT_STREQ(Registry.f_GetValue("C/x", CStr()).f_GetStr(), "1");
		Registry.f_CreateChild("B")->f_SetValue("5");
		Registry.f_Parse("A 6 E 7");
		EXPECT_EQ(fg_Dump(Registry), "A#0=1 A#2=3 A#5=6 B#1=2 B#4=5 C#3={Z#3={q#0=1} x#0=1 x#2=3 y#1=2} E#6=7");
	}

	// The stress tester's settings file: keys at the top and in "TestSettings".
	TEST(RegistrySettings, StressTesterSettingsFile)
	{
		CRegistry Settings;
		fg_ParseBytes(Settings, "\xEF\xBB\xBF"
								"// Load test against the staging server\r\n"
								"Host     \"staging.example.test\"\r\n"
								"Port     50300\r\n"
								"Database Projects\r\n"
								"User     admin\r\n"
								"Password \"pa ss\\\"word\"\r\n"
								"\r\n"
								"TestSettings\r\n"
								"{\r\n"
								"\tDoSetup            1\r\n"
								"\tUserName           LoadUser\r\n"
								"\tClientsFrom        100\r\n"
								"\tClientsTo          0x1F3   /* hexadecimal is accepted */\r\n"
								"\tProjects           5\r\n"
								"\tClientsPerProject  20\r\n"
								"\tTasksPerProject    50\r\n"
								"\tMinReconnectDelay  5\r\n"
								"\tMaxReconnectDelay  30\r\n"
								"\tMinSessionTime     -1\r\n"
								"\tMaxSessionTime     -1\r\n"
								"\tStatusInterval     60\r\n"
								"\tRetrieveDocumentTree 1\r\n"
								"}\r\n");
		struct CCase
		{
			char const *m_pPath;
			char const *m_pDefault;
			char const *m_pValue;
		} const Cases[] = {
			{"Host", "localhost", "staging.example.test"},
			{"Port", "50256", "50300"},
			{"Database", "", "Projects"},
			{"User", "", "admin"},
			{"Password", "", "pa ss\"word"},
			{"TestSettings/DoSetup", "1", "1"},
			{"TestSettings/UserName", "TestUser", "LoadUser"},
			{"TestSettings/Email", "", ""},
			{"TestSettings/ClientsFrom", "0", "100"},
			{"TestSettings/ClientsTo", "10", "0x1F3"},
			{"TestSettings/Projects", "1", "5"},
			{"TestSettings/ClientsPerProject", "1", "20"},
			{"TestSettings/TasksPerProject", "1", "50"},
			{"TestSettings/MinReconnectDelay", "0", "5"},
			{"TestSettings/MaxReconnectDelay", "0", "30"},
			{"TestSettings/MinSessionTime", "-1", "-1"},
			{"TestSettings/MaxSessionTime", "-1", "-1"},
			{"TestSettings/StatusInterval", "300", "60"},
			{"TestSettings/RetrieveDocumentTree", "", "1"},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pPath);
			EXPECT_STREQ(Settings.f_GetValue(Case.m_pPath, CStr(Case.m_pDefault)).f_GetStr(), Case.m_pValue);
		}
		EXPECT_NE(Settings.f_GetKey("TestSettings"), nullptr);

		// Without the section the defaults stand and the section is seen to be missing.
		fg_ParseBytes(Settings, "Host localhost\n");
		EXPECT_EQ(Settings.f_GetKey("TestSettings"), nullptr);
		EXPECT_STREQ(Settings.f_GetValue("Port", CStr("50256")).f_GetStr(), "50256");
	}
}
