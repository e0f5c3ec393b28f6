#include "vyr/registry/registry.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/mstr.h"

#include <algorithm>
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

	// Without recursion and without rebalancing: the nodes waiting to be destroyed are chained through their
	// parent pointers, which they no longer need once their parent's tree has let them go.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_DeleteChildren() noexcept
	{
		TCRegistry *pWaiting = nullptr;
		auto fDetachChildren = [&pWaiting](TCRegistry &_Node)
		{
			// The walk reads only the link words, so the parent pointers may change under it.
			for (TCRegistry &Child : _Node.m_Children)
			{
				Child.m_pParent = pWaiting;
				pWaiting = &Child;
			}
			CChildTree::fs_ClearRoot(_Node.m_Children);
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
		// The sequence number is unique among the siblings, so the key is too.
		if (bInTree)
			m_pParent->m_Children.f_Insert(*this);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_CreateChild(t_CStr const &_Key) -> TCRegistry *
	{
		TCRegistry *pChild = fg_NewNode<TCRegistry>();
		pChild->m_Key.m_Key = _Key;
		pChild->m_Key.m_Sequence = m_NextChildNumber;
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
			TCRegistry const *pChild = pNode->m_Children.f_FindAtLeast({_pPath, nSegment, 0});
			if (!pChild || t_CKey::fs_CompareText(pChild->m_Key.m_Key.f_GetStr(), size_t(pChild->m_Key.m_Key.f_GetLength()), _pPath, nSegment) != 0)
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

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_Parse(t_CStr const &_Text)
	{
		mint End = fpr_Parse(_Text, 0, 0);
		if (_Text.f_GetStr()[End] == '}')
			fg_RaiseFormatError(DVyrFunctionName, _Text.f_GetStr(), End, "No matching '{' found");
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	mint TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fpr_Parse(t_CStr const &_Text, mint _Position, uint32_t _Depth)
	{
		char const *pText = _Text.f_GetStr();
		t_CStr PendingKey;
		bool bKeyPending = false;
		mint PendingPosition = 0;
		TCRegistry *pLastCreated = nullptr;
		TCRegistry *pLastWithBlock = nullptr;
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
					pBlockNode = fp_CreateChild(PendingKey);
					pLastCreated = pBlockNode;
					bKeyPending = false;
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
				mint BlockEnd = pBlockNode->fpr_Parse(_Text, _Position + 1, _Depth + 1);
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
			mint Start = _Position;
			t_CStr Identifier = fsp_ParseIdentifierStr(_Text, _Position);
			if (bKeyPending)
			{
				TCRegistry *pChild = fp_CreateChild(PendingKey);
				pChild->m_Value = std::move(Identifier);
				pLastCreated = pChild;
				bKeyPending = false;
			}
			else
			{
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
					c = pText[Position];
					if (c == 0)
						fg_RaiseFormatError(DVyrFunctionName, pText, Quote, "No matching end for escaped text (\")");
					if (c == '"')
					{
						fg_AppendUnits(Result, Length, pText + RunStart, Position - RunStart);
						++Position;
						break;
					}
					if (c != '\\')
					{
						++Position;
						continue;
					}
					fg_AppendUnits(Result, Length, pText + RunStart, Position - RunStart);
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
				// A lone "/" belongs to the run.
				mint RunStart = Position++;
				for (;;)
				{
					while (!(gc_Class.m_Class[uint8_t(pText[Position])] & EClass_RunEnd))
						++Position;
					if (pText[Position] != '/' || fg_IsCommentStart(pText + Position))
						break;
					++Position;
				}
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
