#include "vyr/registry/registry.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/mstr.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace NVyr::NRegistry
{
	using NStr::CStr;

	namespace
	{
		// Byte classes of the text format.
		enum : uint8_t
		{
			EClass_Blank = 1,
			// Ends an unquoted run: blanks, the terminating zero, braces, a possible comment start, a
			// quote and a continuation.
			EClass_RunEnd = 2,
			// Ends a stretch of a quoted part taken as it stands: the closing quote, an escape, the end.
			EClass_QuotedEnd = 4,
		};

		struct CClassTable
		{
			uint8_t m_Class[256] = {};
			constexpr CClassTable()
			{
				for (uint8_t c : {uint8_t(0x08), uint8_t(0x09), uint8_t(0x0A), uint8_t(0x0D), uint8_t(0x20)})
					m_Class[c] = EClass_Blank | EClass_RunEnd;
				for (uint8_t c : {uint8_t(0), uint8_t('{'), uint8_t('}'), uint8_t('/'), uint8_t('"'), uint8_t('\\')})
					m_Class[c] = EClass_RunEnd;
				for (uint8_t c : {uint8_t(0), uint8_t('"'), uint8_t('\\')})
					m_Class[c] |= EClass_QuotedEnd;
			}
		};
		constexpr CClassTable gc_Class;

		inline bool fg_IsBlank(char _c) noexcept { return gc_Class.m_Class[uint8_t(_c)] & EClass_Blank; }
		inline bool fg_IsCommentStart(char const *_p) noexcept { return _p[0] == '/' && (_p[1] == '/' || _p[1] == '*'); }
		// Where an identifier stops outside quotes.
		inline bool fg_EndsIdentifier(char const *_p) noexcept
		{
			return *_p == 0 || fg_IsBlank(*_p) || *_p == '{' || *_p == '}' || fg_IsCommentStart(_p);
		}

		// The end of an unquoted run that starts at _p; a lone "/" belongs to the run.
		char const *fg_SkipRun(char const *_p) noexcept
		{
			for (;;)
			{
				while (!(gc_Class.m_Class[uint8_t(*_p)] & EClass_RunEnd))
					++_p;
				if (*_p != '/' || fg_IsCommentStart(_p))
					return _p;
				++_p;
			}
		}

		char const *fg_SkipQuoted(char const *_p) noexcept
		{
			while (!(gc_Class.m_Class[uint8_t(*_p)] & EClass_QuotedEnd))
				++_p;
			return _p;
		}

		mint fg_LineOf(char const *_pText, mint _Position) noexcept
		{
			mint Line = 1;
			char const *pEnd = _pText + _Position;
			for (char const *p = _pText; (p = static_cast<char const *>(std::memchr(p, '\n', size_t(pEnd - p)))); ++p)
				++Line;
			return Line;
		}

		// Format errors read "(line): what", the line (from 1) being where the offending construct begins.
		// The exception carries the raising function's name and line, as if it had thrown the error itself.
		[[noreturn]] void fg_RaiseFormatError(char const *_pFunction, char const *_pText, mint _Position, char const *_pWhat,
			char const *_pFile = __builtin_FILE(), uint32_t _Line = __builtin_LINE())
		{
			mint Line = fg_LineOf(_pText, _Position);
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("({}): {}");
			throw NException::CException(_pFile, _Line, _pFunction, Format.f_AddArg(Line).f_AddArg(_pWhat).f_GetStr());
		}

		// Room for _nUnits units in a string being written at a position, growing by doubling so that an
		// identifier assembled from many pieces costs linear time.
		char *fg_Room(CStr &_Str, mint _nUnits)
		{
			CStr::CBlock *pBlock = _Str.f_GetBlock();
			mint Capacity = pBlock ? mint(pBlock->f_GetCapacity()) : 0;
			if (!pBlock || Capacity < _nUnits || !pBlock->f_IsOwnedAlone())
				_Str.f_Reserve(std::max(_nUnits, Capacity * 2));
			return _Str.f_GetWritable();
		}

		void fg_AppendUnits(CStr &_Str, mint &_Position, char const *_pUnits, mint _Count)
		{
			if (!_Count)
				return;
			char *pOut = fg_Room(_Str, _Position + _Count + 1);
			std::memcpy(pOut + _Position, _pUnits, size_t(_Count));
			_Position += _Count;
			pOut[_Position] = 0;
		}

		CStr fg_StrOfUnits(char const *_pUnits, mint _Count, NStr::EStrEncoding _Tag)
		{
			CStr Result;
			mint Length = 0;
			fg_AppendUnits(Result, Length, _pUnits, _Count);
			if (Length)
			{
				Result.f_SetEncoding(_Tag);
				Result.f_CommitLength(Length);
			}
			return Result;
		}

		template <typename t_CNode>
		t_CNode *fg_NewNode()
		{
			size_t Size = sizeof(t_CNode);
			void *pMemory = NMem::CAllocator_Heap::fs_Alloc(Size);
			return new (pMemory) t_CNode();
		}

		template <typename t_CNode>
		void fg_DeleteNode(t_CNode *_pNode) noexcept
		{
			_pNode->~t_CNode();
			NMem::CAllocator_Heap::fs_Free(_pNode);
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::~TCRegistry()
	{
		if (m_pParent && CChildTree::fs_IsInTree(*this))
			m_pParent->m_Children.f_Remove(*this);
		fp_DeleteChildren();
	}

	// One walk per child tree, children before parents and without rebalancing. A child without children of
	// its own goes at once, while the walk has it in the cache; the others wait, chained through their parent
	// pointers (which they no longer need once their parent's tree has let them go), so there is no recursion
	// from level to level.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_DeleteChildren() noexcept
	{
		TCRegistry *pWaiting = nullptr;
		auto fDetachChildren = [&pWaiting](TCRegistry &_Node)
		{
			// The walk has read the child's links before it visits it, and never comes back to it.
			CChildTree::fs_ClearRoot(_Node.m_Children,
				[&pWaiting](TCRegistry &_Child)
				{
					if (_Child.m_Children.f_IsEmpty())
					{
						_Child.m_pParent = nullptr;
						fg_DeleteNode(&_Child);
						return;
					}
					_Child.m_pParent = pWaiting;
					pWaiting = &_Child;
				});
		};
		fDetachChildren(*this);
		while (TCRegistry *pNode = pWaiting)
		{
			pWaiting = pNode->m_pParent;
			fDetachChildren(*pNode);
			// Detached and childless: its destructor has nothing left to do but release its strings.
			pNode->m_pParent = nullptr;
			fg_DeleteNode(pNode);
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_SetKey(t_CStr const &_Key) noexcept
	{
		bool bInTree = m_pParent && CChildTree::fs_IsInTree(*this);
		if (bInTree)
			m_pParent->m_Children.f_Remove(*this);
		m_Key.m_Key = _Key;
		m_KeyPrefix = fsp_KeyPrefix(_Key.f_GetStr(), size_t(_Key.f_GetLength()));
		// The sequence number is unique among the siblings, so the key is too.
		if (bInTree)
			m_pParent->m_Children.f_Insert(*this);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	uint64_t TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fsp_KeyPrefix(char const *_pText, size_t _Length) noexcept
	{
		unsigned char Bytes[8] = {};
		std::memcpy(Bytes, _pText, std::min<size_t>(_Length, 7));
		uint64_t Prefix;
		std::memcpy(&Prefix, Bytes, 8);
		return (__builtin_bswap64(Prefix) & ~uint64_t(0xFF)) | std::min<size_t>(_Length, 0xFF);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_CreateChild(t_CStr const &_Key) -> TCRegistry *
	{
		return fp_CreateChild(t_CStr(_Key), fsp_KeyPrefix(_Key.f_GetStr(), size_t(_Key.f_GetLength())));
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_CreateChild(t_CStr &&_Key, uint64_t _KeyPrefix) -> TCRegistry *
	{
		TCRegistry *pChild = fg_NewNode<TCRegistry>();
		pChild->m_Key.m_Key = std::move(_Key);
		pChild->m_Key.m_Sequence = m_NextChildNumber;
		pChild->m_KeyPrefix = _KeyPrefix;
		pChild->m_pParent = this;
		if (!m_Children.f_Insert(*pChild)) [[unlikely]]
		{
			// Only after 2^32 children: the numbers wrapped onto a child with the same text.
			pChild->m_pParent = nullptr;
			fg_DeleteNode(pChild);
			VYR_THROW(NException::CException, "Registry node has too many children");
		}
		++m_NextChildNumber;
		return pChild;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_Walk(char const *_pPath, size_t _nPath, char const **_ppMissing, size_t *_pnMissing,
		TCRegistry const **_ppParent) const noexcept -> TCRegistry const *
	{
		TCRegistry const *pNode = this;
		for (;;)
		{
			auto *pSlash = static_cast<char const *>(std::memchr(_pPath, '/', _nPath));
			size_t nSegment = pSlash ? size_t(pSlash - _pPath) : _nPath;
			// The first child of that text: the smallest key not below (segment, 0).
			static constexpr uint32_t c_FirstSequence = 0;
			typename CChildKeyTraits::CKey const Segment{fsp_KeyPrefix(_pPath, nSegment), &c_FirstSequence, nullptr, _pPath, nSegment};
			TCRegistry const *pChild = pNode->m_Children.f_FindAtLeast(Segment);
			if (!pChild || CChildKeyTraits::fs_CompareText(CChildKeyTraits::fs_GetKey(*pChild), Segment) != 0)
			{
				*_ppMissing = _pPath;
				*_pnMissing = nSegment;
				*_ppParent = pNode;
				return nullptr;
			}
			if (!pSlash || pSlash + 1 == _pPath + _nPath)
				return pChild;
			_nPath -= nSegment + 1;
			_pPath = pSlash + 1;
			pNode = pChild;
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_FindKeyOrParent(t_CStr &_Path, t_CStr *_pMissing, TCRegistry **_ppParent)
		-> TCRegistry *
	{
		char const *pMissing = nullptr;
		size_t nMissing = 0;
		TCRegistry const *pParent = nullptr;
		TCRegistry const *pFound = fp_Walk(_Path.f_GetStr(), size_t(_Path.f_GetLength()), &pMissing, &nMissing, &pParent);
		if (!pFound)
		{
			if (_pMissing)
			{
				// The segment lies in the path's block: copy it out before the path is let go.
				t_CStr Missing;
				mint Position = 0;
				Missing.f_Append(Position, _Path.f_GetEncoding(), pMissing, mint(nMissing));
				Missing.f_CommitLength(Position);
				*_pMissing = std::move(Missing);
			}
			if (_ppParent)
				*_ppParent = const_cast<TCRegistry *>(pParent);
		}
		_Path.f_Clear();
		return const_cast<TCRegistry *>(pFound);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_FindKey(t_CStr &_Path, t_CStr *_pMissing) -> TCRegistry *
	{
		return fp_FindKeyOrParent(_Path, _pMissing, nullptr);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetKey(t_CStr _Path) -> TCRegistry *
	{
		return fp_FindKey(_Path);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetKey(t_CStr _Path) const -> TCRegistry const *
	{
		return const_cast<TCRegistry *>(this)->fp_FindKey(_Path);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	t_CValue const &TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetValue(t_CStr _Path, t_CValue const &_Default) const
	{
		TCRegistry const *pFound = f_GetKey(std::move(_Path));
		return pFound ? pFound->m_Value : _Default;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_ParseStream(NStream::CBinaryStream &_Stream)
	{
		fp_DeleteChildren();
		t_CStr Text = NStr::fg_ReadTextStream<t_CStr>(_Stream);
		fp_DeleteChildren();
		fp_Parse(Text);
	}

	// What one parse shares across its blocks: the last node made for each of a few key texts, so that a key
	// text met again shares that node's block instead of taking a new one (settings repeat their keys). The
	// table grows with the text, about a slot per 128 bytes, so that a long text keeps finding the keys it
	// repeats.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	struct TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::CParseContext
	{
		static constexpr uint32_t mc_InlineKeyBits = 8;
		static constexpr uint32_t mc_MaxKeyBits = 14;
		TCRegistry *m_pInlineKeyNodes[size_t(1) << mc_InlineKeyBits] = {};
		TCRegistry **m_ppKeyNodes = m_pInlineKeyNodes;
		uint32_t m_KeyShift = 64 - mc_InlineKeyBits;
		NStr::EStrEncoding m_Encoding;

		CParseContext(mint _TextLength, NStr::EStrEncoding _Encoding)
			: m_Encoding(_Encoding)
		{
			uint32_t const Bits = std::clamp<uint32_t>(uint32_t(std::bit_width(uint64_t(_TextLength) >> 7)), mc_InlineKeyBits, mc_MaxKeyBits);
			if (Bits == mc_InlineKeyBits)
				return;
			size_t Size = sizeof(TCRegistry *) << Bits;
			m_ppKeyNodes = static_cast<TCRegistry **>(NMem::CAllocator_Heap::fs_Alloc(Size));
			std::memset(m_ppKeyNodes, 0, Size);
			m_KeyShift = 64 - Bits;
		}
		~CParseContext()
		{
			if (m_ppKeyNodes != m_pInlineKeyNodes)
				NMem::CAllocator_Heap::fs_Free(m_ppKeyNodes);
		}
		CParseContext(CParseContext const &) = delete;
		CParseContext &operator=(CParseContext const &) = delete;

		// The key for a text read in place, with its prefix.
		t_CStr f_Key(char const *_pText, mint _Length, uint64_t _Prefix, TCRegistry **&_ppSlot)
		{
			uint64_t Hash = _Prefix;
			if (_Length > 7)
			{
				uint64_t Tail;
				std::memcpy(&Tail, _pText + _Length - 8, 8);
				Hash ^= Tail * 0xFF51AFD7ED558CCD;
			}
			_ppSlot = &m_ppKeyNodes[(Hash * 0x9E3779B97F4A7C15) >> m_KeyShift];
			if (TCRegistry const *pSeen = *_ppSlot; pSeen && pSeen->m_KeyPrefix == _Prefix)
			{
				t_CStr const &Seen = pSeen->m_Key.m_Key;
				// Equal prefixes of texts up to 7 long are equal texts.
				if (_Length <= 7 || (Seen.f_GetLength() == _Length && std::memcmp(Seen.f_GetStr(), _pText, size_t(_Length)) == 0))
					return Seen;
			}
			return fg_StrOfUnits(_pText, _Length, m_Encoding);
		}
	};

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_Parse(t_CStr const &_Text)
	{
		CParseContext Context(_Text.f_GetLength(), _Text.f_GetEncoding());
		mint End = fpr_Parse(_Text, 0, 0, Context);
		if (_Text.f_GetStr()[End] == '}')
			fg_RaiseFormatError(DVyrFunctionName, _Text.f_GetStr(), End, "No matching '{' found");
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	mint TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fpr_Parse(t_CStr const &_Text, mint _Position, uint32_t _Depth, CParseContext &_Context)
	{
		char const *pText = _Text.f_GetStr();
		// The pending key: in place in the text (most keys), or assembled from quoted parts and continuations.
		char const *pPendingText = nullptr;
		mint nPending = 0;
		t_CStr PendingKey;
		bool bKeyPending = false;
		mint PendingPosition = 0;
		TCRegistry *pLastCreated = nullptr;
		TCRegistry *pLastWithBlock = nullptr;
		auto fCreatePending = [&]() -> TCRegistry *
		{
			bKeyPending = false;
			if (!pPendingText)
				return fp_CreateChild(std::move(PendingKey), fsp_KeyPrefix(PendingKey.f_GetStr(), size_t(PendingKey.f_GetLength())));
			uint64_t Prefix = fsp_KeyPrefix(pPendingText, size_t(nPending));
			TCRegistry **ppSlot;
			TCRegistry *pChild = fp_CreateChild(_Context.f_Key(pPendingText, nPending, Prefix, ppSlot), Prefix);
			*ppSlot = pChild;
			return pChild;
		};
		for (;;)
		{
			char c = pText[_Position];
			if (fg_IsBlank(c))
			{
				++_Position;
				continue;
			}
			if (c == '/' && pText[_Position + 1] == '/')
			{
				auto *pLineEnd = std::strchr(pText + _Position + 2, '\n');
				_Position = pLineEnd ? pLineEnd + 1 - pText : _Position + 2 + mint(std::strlen(pText + _Position + 2));
				continue;
			}
			if (c == '/' && pText[_Position + 1] == '*')
			{
				auto *pCommentEnd = std::strstr(pText + _Position + 2, "*/");
				if (!pCommentEnd)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "No end found for block comment");
				_Position = pCommentEnd + 2 - pText;
				continue;
			}
			if (c == '{')
			{
				TCRegistry *pBlockNode;
				if (bKeyPending)
				{
					pBlockNode = fCreatePending();
					pLastCreated = pBlockNode;
				}
				else if (!pLastCreated)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "Children without key not supported");
				else if (pLastCreated == pLastWithBlock)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "You cannot specify two child sections for one key");
				else
					pBlockNode = pLastCreated;
				if (_Depth >= mc_MaxNesting)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "Child sections nested deeper than 256 levels");
				pLastWithBlock = pBlockNode;
				mint BlockEnd = pBlockNode->fpr_Parse(_Text, _Position + 1, _Depth + 1, _Context);
				if (pText[BlockEnd] != '}')
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "No matching '}' found");
				_Position = BlockEnd + 1;
				continue;
			}
			if (c == '}' || c == 0)
			{
				if (bKeyPending)
					fg_RaiseFormatError(DVyrFunctionName, pText, PendingPosition, "Mismatching key/value pairs within scope");
				return _Position;
			}

			// An identifier. A plain run, or one quoted part without escapes, is the text as it stands;
			// anything else is assembled.
			mint const Start = _Position;
			char const *pIdentifier = pText + Start;
			char const *pEnd;
			if (c == '"')
			{
				++pIdentifier;
				pEnd = fg_SkipQuoted(pIdentifier);
				_Position = pEnd + 1 - pText;
				if (*pEnd != '"' || !fg_EndsIdentifier(pEnd + 1))
					pIdentifier = nullptr;
			}
			else if (c == '\\')
				pIdentifier = pEnd = nullptr; // a continuation first
			else
			{
				pEnd = fg_SkipRun(pIdentifier + 1);
				_Position = pEnd - pText;
				if (*pEnd == '"' || *pEnd == '\\')
					pIdentifier = nullptr;
			}
			t_CStr Identifier;
			if (!pIdentifier)
			{
				_Position = Start;
				Identifier = fsp_ParseIdentifierStr(_Text, _Position);
			}
			if (bKeyPending)
			{
				TCRegistry *pChild = fCreatePending();
				pChild->m_Value = pIdentifier ? fg_StrOfUnits(pIdentifier, pEnd - pIdentifier, _Context.m_Encoding) : std::move(Identifier);
				pLastCreated = pChild;
			}
			else
			{
				pPendingText = pIdentifier;
				nPending = pEnd - pIdentifier;
				PendingKey = std::move(Identifier);
				PendingPosition = Start;
				bKeyPending = true;
			}
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	t_CStr TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fsp_ParseIdentifierStr(t_CStr const &_Text, mint &_Position)
	{
		char const *pText = _Text.f_GetStr();
		t_CStr Result;
		mint Length = 0;
		mint Position = _Position;
		while (!fg_EndsIdentifier(pText + Position))
		{
			char c = pText[Position];
			if (c == '\\')
			{
				mint Backslash = Position;
				++Position;
				while (fg_IsBlank(pText[Position]))
					++Position;
				if (fg_EndsIdentifier(pText + Position))
					fg_RaiseFormatError(DVyrFunctionName, pText, Backslash, "\\ needs to be followed with a continuation of the text");
			}
			else if (c == '"')
			{
				mint Quote = Position;
				mint RunStart = ++Position;
				for (;;)
				{
					Position = fg_SkipQuoted(pText + Position) - pText;
					c = pText[Position];
					if (c == 0)
						fg_RaiseFormatError(DVyrFunctionName, pText, Quote, "No matching end for escaped text (\")");
					fg_AppendUnits(Result, Length, pText + RunStart, Position - RunStart);
					if (c == '"')
					{
						++Position;
						break;
					}
					char Escaped;
					switch (pText[Position + 1])
					{
					case '"': Escaped = '"'; break;
					case '\\': Escaped = '\\'; break;
					case 'n': Escaped = '\n'; break;
					case 'r': Escaped = '\r'; break;
					case 't': Escaped = '\t'; break;
					default: fg_RaiseFormatError(DVyrFunctionName, pText, Position, "Invalid escape character");
					}
					fg_AppendUnits(Result, Length, &Escaped, 1);
					Position += 2;
					RunStart = Position;
				}
			}
			else
			{
				// The run's first unit is none of the terminators, a lone "/" included.
				mint RunStart = Position;
				Position = fg_SkipRun(pText + Position + 1) - pText;
				fg_AppendUnits(Result, Length, pText + RunStart, Position - RunStart);
			}
		}
		_Position = Position;
		if (Length)
		{
			Result.f_SetEncoding(_Text.f_GetEncoding());
			Result.f_CommitLength(Length);
		}
		return Result;
	}

	template class TCRegistry<NStr::CStr, NStr::CStr, TCRegistryKeyStrMulti<NStr::CStr>, 0>;
}
