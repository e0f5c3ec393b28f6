/*
 * Turns the settings file into text and a registry tree, and collects along the way what its
 * writer probably got wrong. The first step checks the raw bytes line by line and then decodes the
 * same stream; the second parses the decoded text and judges each node by its key, its parent and
 * the positions the parser reported. The known keys come from mc_SettingKeys, so a setting added
 * there is recognised here too. Findings are returned, not logged, and none of them stops the
 * parse.
 */
#include "stress_tester/settings_file.h"

#include "stress_tester/settings.h"
#include "vyr/file/binary_stream_file.h"
#include "vyr/format/format.h"
#include "vyr/str/utf8.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace NVyr::NStressTester
{
	NContainer::TCVector<uint32_t> fg_ReadSettingsText(NStr::CStr const &_Path, NStr::CMStr &_oText)
	{
		NStream::CBinaryStreamFile Stream;
		Stream.f_GetFile().f_OpenStr(_Path, NFile::EFileOpen(0x1184));
		std::string Bytes(size_t(Stream.f_GetLength()), '\0');
		Stream.f_ConsumeBytes(Bytes.data(), mint(Bytes.size()));
		// The check above used up the stream; without the rewind the decoder would start at the
		// end of the file.
		Stream.f_SetPosition(0);
		// Text with a mark of 16- or 32-bit units is not read as UTF-8.
		bool const bWide = (Bytes.size() >= 2 && (Bytes.compare(0, 2, "\xFF\xFE") == 0 || Bytes.compare(0, 2, "\xFE\xFF") == 0))
			|| (Bytes.size() >= 4 && Bytes.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0);
		NContainer::TCVector<uint32_t> NotUtf8;
		if (!bWide)
			NotUtf8 = fg_LinesNotUtf8(Bytes.data(), Bytes.size());
		// Text without a byte-order mark is in the system's code page, which is UTF-8 here.
		_oText.f_ReadTextStream(Stream, true);
		Stream.f_GetFile().f_Close();
		return NotUtf8;
	}

	namespace
	{
		constexpr char const mc_TestSettings[] = "TestSettings";

		// Where a setting is read: at the top level, or inside TestSettings.
		enum EPlace
		{
			// The first two values index FirstLines in fg_ParseSettings, so EPlace_None must stay
			// behind them and be filtered out before the lookup.
			EPlace_Top,
			EPlace_Test,
			EPlace_None,
		};

		// A setting's key as it stands in the file: its path's last part.
		std::string_view fg_KeyName(ESetting _Setting) noexcept
		{
			// Indexing by the setting relies on the table standing in enum order.
			// "TestSettings/DoSetup" gives "DoSetup"; "Host" has no slash and stays whole.
			std::string_view const Path = mc_SettingKeys[_Setting].m_pPath;
			size_t const Slash = Path.find('/');
			return Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
		}

		EPlace fg_PlaceOf(std::string_view _Key) noexcept
		{
			// The section has no row of its own in the table, so it is answered before the search.
			if (_Key == mc_TestSettings)
				return EPlace_Top;
			for (CSettingKey const &Key : mc_SettingKeys)
			{
				if (fg_KeyName(Key.m_Setting) == _Key)
					return std::strchr(Key.m_pPath, '/') ? EPlace_Test : EPlace_Top;
			}
			return EPlace_None;
		}

		bool fg_IsSecret(std::string_view _Key) noexcept { return _Key == fg_KeyName(ESetting_Password) || _Key == fg_KeyName(ESetting_TestPassword); }

		struct CParsedNode
		{
			// Points into the tree being filled, which must outlive the list and stay unchanged
			// while it is used.
			NRegistry::CRegistry const *m_pNode;
			mint m_KeyPosition;
			mint m_ValuePosition;
		};
	}

	NContainer::TCVector<CSettingsWarning> fg_ParseSettings(NStr::CStr const &_Text, NRegistry::CRegistry &_oTree)
	{
		std::vector<CParsedNode> Parsed;
		// The callback only collects: a node's place depends on the TestSettings node, which is
		// looked up once the parse is done.
		_oTree.f_Parse(
			_Text,
			[](void *_pContext, NRegistry::CRegistry const &_Node, mint _KeyPosition, mint _ValuePosition) {
				static_cast<std::vector<CParsedNode> *>(_pContext)->push_back({&_Node, _KeyPosition, _ValuePosition});
			},
			&Parsed);

		std::vector<mint> LineStarts{0};
		for (mint iUnit = 0; iUnit < _Text.f_GetLength(); ++iUnit)
		{
			if (_Text.f_GetStr()[iUnit] == '\n')
				LineStarts.push_back(iUnit + 1);
		}
		auto fLine = [&](mint _Position) { return uint32_t(std::upper_bound(LineStarts.begin(), LineStarts.end(), _Position) - LineStarts.begin()); };

		NContainer::TCVector<CSettingsWarning> Warnings;
		using CFormat = NStr::TCFormat<NStr::CStrTraits_CStr>;
		NRegistry::CRegistry const *pTestSettings = _oTree.f_GetKey(NStr::CStr(mc_TestSettings));
		// The first line of each key read, per place: only the first of a key is read.
		std::map<std::string, uint32_t, std::less<>> FirstLines[2];
		for (CParsedNode const &Node : Parsed)
		{
			// Places are compared by node, not by name, so keys under a second TestSettings node
			// are skipped here and only the repeated section itself is warned of.
			NRegistry::CRegistry const *pParent = Node.m_pNode->f_GetParent();
			EPlace const Place = pParent == &_oTree ? EPlace_Top : pParent == pTestSettings ? EPlace_Test
																							: EPlace_None;
			if (Place == EPlace_None)
				continue; // inside a block nobody reads: its own key was warned of
			NStr::CStr const &KeyText = Node.m_pNode->f_GetNodeKey().m_Key;
			std::string_view const Key(KeyText.f_GetStr(), size_t(KeyText.f_GetLength()));
			uint32_t const Line = fLine(Node.m_KeyPosition);
			auto fWarn = [&](NStr::CStr const &_Text) { Warnings.f_InsertLast(CSettingsWarning{Line, _Text}); };
			EPlace const KnownPlace = fg_PlaceOf(Key);
			if (KnownPlace != Place)
			{
				if (KnownPlace == EPlace_None)
					fWarn(CFormat("{} is no setting of the tester; it is ignored").f_AddArg(KeyText).f_GetStr());
				else if (KnownPlace == EPlace_Test)
					fWarn(CFormat("{} is read only inside TestSettings; this one is ignored").f_AddArg(KeyText).f_GetStr());
				else
					fWarn(CFormat("{} is read only at the top level, not inside TestSettings; this one is ignored").f_AddArg(KeyText).f_GetStr());
				continue;
			}
			// try_emplace keeps the earlier entry, so a third occurrence still names the first
			// line. Misplaced keys never get here and do not count as the first.
			auto [pFirst, bFirst] = FirstLines[Place].try_emplace(std::string(Key), Line);
			if (!bFirst)
			{
				fWarn(CFormat("{} again; only the first, on line {}, is read").f_AddArg(KeyText).f_AddArg(pFirst->second).f_GetStr());
				continue;
			}
			bool const bSection = Key == mc_TestSettings;
			// A negative position means that the parser found no value, which is normal for the
			// section alone.
			if (Node.m_ValuePosition < 0)
			{
				if (!bSection)
					fWarn(CFormat("{} has no value").f_AddArg(KeyText).f_GetStr());
				continue;
			}
			NStr::CStr const &Value = Node.m_pNode->f_GetNodeValue();
			// A misread password may still be the real one, so the warnings below give only its
			// key and line.
			bool const bSecret = fg_IsSecret(Key);
			uint32_t const ValueLine = fLine(Node.m_ValuePosition);
			if (ValueLine != Line)
			{
				if (bSecret)
					fWarn(CFormat("{} has no value on its line: it takes the word on line {}").f_AddArg(KeyText).f_AddArg(ValueLine).f_GetStr());
				else
					fWarn(CFormat("{} has no value on its line: it takes {} from line {}").f_AddArg(KeyText).f_AddArg(Value).f_AddArg(ValueLine).f_GetStr());
			}
			else if (fg_PlaceOf(std::string_view(Value.f_GetStr(), size_t(Value.f_GetLength()))) != EPlace_None)
			{
				if (bSecret)
					fWarn(CFormat("the value of {} is the name of a setting: is its value missing?").f_AddArg(KeyText).f_GetStr());
				else
					fWarn(CFormat("the value of {} is {}, the name of a setting: is its value missing?").f_AddArg(KeyText).f_AddArg(Value).f_GetStr());
			}
		}
		if (!pTestSettings)
			Warnings.f_InsertLast(CSettingsWarning{0, NStr::CStr("it has no TestSettings section: nothing is set up and no client runs")});
		return Warnings;
	}

	NContainer::TCVector<uint32_t> fg_LinesNotUtf8(char const *_pText, size_t _Length)
	{
		NContainer::TCVector<uint32_t> Lines;
		uint32_t LineNumber = 1;
		for (size_t Start = 0; Start < _Length; ++LineNumber)
		{
			// Cutting at LF splits no valid character, since that byte never occurs inside a
			// multi-byte UTF-8 sequence.
			char const *pEnd = static_cast<char const *>(std::memchr(_pText + Start, '\n', _Length - Start));
			size_t const End = pEnd ? size_t(pEnd - _pText) : _Length;
			if (!NStr::fg_IsWellFormedUtf8(_pText + Start, End - Start))
				Lines.f_InsertLast(LineNumber);
			// Steps over the LF; after a last line without one, this passes _Length and ends the
			// loop. A final LF adds no empty line.
			Start = End + 1;
		}
		return Lines;
	}
}
