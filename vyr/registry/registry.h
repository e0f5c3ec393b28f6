#pragma once
// TCRegistry: one node of the library's key/value tree, and the parser of the text format in which
// settings files are written. A registry is its root node. Children are kept sorted by key text, and
// children with the same text in the order they were created, which is their order in the text; a
// "/"-separated path reaches the first of them.
//
// The text, in short:
//	Host localhost            // a key and its value make a leaf
//	TestSettings              /* a key and a block make a node with children; a key, a value and a
//	{                            block make a node with both */
//		UserName "Test User"    // quoted parts know the escapes \" \\ \n \r \t
//		Long first\  second    // "firstsecond": a backslash drops itself and the blanks and line ends after it
//		List a List b           // repeated keys all stay, in text order
//	}
// Keys and values are 8-bit text; bytes from 0x80 pass through unchanged. Only the instance CRegistry exists.

#include "vyr/intrusive/avl_tree.h"
#include "vyr/registry/registry_key_str_multi.h"
#include "vyr/str/str.h"
#include "vyr/stream/binary_stream.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace NVyr::NRegistry
{
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	class TCRegistry
	{
	public:
		// Deeper blocks are refused with a parse error: each level costs a stack frame of the parser.
		static constexpr uint32_t mc_MaxNesting = 256;

		TCRegistry() noexcept = default;
		TCRegistry(TCRegistry const &) = delete;
		TCRegistry &operator=(TCRegistry const &) = delete;
		// Unlinks the node from its parent and destroys its subtree without recursion.
		~TCRegistry();
		// Nodes live on the default heap, a parsed one behind its value's block: `delete` of any node
		// destroys it and frees the block it lies in.
		[[nodiscard]] static void *operator new(size_t _Size);
		void operator delete(TCRegistry *_pNode, std::destroying_delete_t) noexcept;
		// For a constructor that throws inside `new`.
		static void operator delete(void *_pMemory) noexcept;

		// Lookups by path relative to this node; each segment takes the first child with that key text.
		// An empty segment looks for the empty key; a trailing "/" is ignored; the node itself is never found.
		[[nodiscard]] t_CValue const &f_GetValue(t_CStr _Path, t_CValue const &_Default) const;
		[[nodiscard]] TCRegistry *f_GetKey(t_CStr _Path);
		[[nodiscard]] TCRegistry const *f_GetKey(t_CStr _Path) const;
		// The path is consumed (left empty). On failure the segment not found goes to _pMissing, and the
		// node under which it was sought to _ppParent.
		[[nodiscard]] TCRegistry *f_FindKey(t_CStr &_Path, t_CStr *_pMissing = nullptr);
		[[nodiscard]] TCRegistry *f_FindKeyOrParent(t_CStr &_Path, t_CStr *_pMissing = nullptr, TCRegistry **_ppParent = nullptr);

		// The node's own key, value, parent and children (in key order, equal texts in creation order).
		[[nodiscard]] t_CKey const &f_GetNodeKey() const noexcept { return m_Key; }
		[[nodiscard]] t_CValue const &f_GetNodeValue() const noexcept { return m_Value; }
		[[nodiscard]] TCRegistry *f_GetParent() const noexcept { return m_pParent; }
		// Iterable: `for (TCRegistry &Child : Node.f_GetChildren())`.
		[[nodiscard]] auto const &f_GetChildren() const noexcept { return m_Children; }

		// The node shares the string's block. A child keeps its sequence number and moves to its new
		// place among its siblings.
		void f_SetKey(t_CStr const &_Key) noexcept;
		void f_SetValue(t_CValue const &_Value) noexcept { m_Value = _Value; }
		// A new child with the next sequence number and an empty value.
		TCRegistry *f_CreateChild(t_CStr const &_Key);

		// Replaces the children by the registry read from the stream (from its position to its end; a
		// byte-order mark selects UTF-8, UTF-16 or UTF-32). Key and value of this node stay. A format
		// error raises CException "(line): what"; the nodes parsed before it stay in the tree.
		void f_ParseStream(NStream::CBinaryStream &_Stream);
		// Adds the registry of a whole text to the children.
		void f_Parse(t_CStr const &_Text);
		// Where each node parsed stood in the text: the offsets of its key and of its value (-1: none, a block
		// followed the key), told as it is made, in text order. The tree keeps no positions: only a reader that
		// names lines (a settings file's warnings) needs them.
		using FParsed = void (*)(void *_pContext, TCRegistry const &_Node, mint _KeyPosition, mint _ValuePosition);
		void f_Parse(t_CStr const &_Text, FParsed _fParsed, void *_pContext);

	private:
		struct CParseContext;
		struct CPendingChildren;
		struct CSpareNodes;
		// Parses one block into this node from a position; returns the position of its closing "}" or of
		// the text's terminating zero. _Depth counts the blocks around it.
		mint fpr_Parse(t_CStr const &_Text, mint _Position, uint32_t _Depth, CParseContext &_Context);
		// One identifier at the position: unquoted runs, quoted parts and continuations; the position
		// moves past it.
		static t_CStr fsp_ParseIdentifierStr(t_CStr const &_Text, mint &_Position);
		TCRegistry *fp_CreateChild(t_CStr &&_Key, uint64_t _KeyPrefix, char const *_pValue = nullptr, mint _nValue = 0,
			NStr::EStrEncoding _Encoding = NStr::EStrEncoding_System, CSpareNodes *_pSpare = nullptr);
		// A child with the given sequence number, not yet in the child tree, with the value given as text.
		// A short value's block is put in front of the node, in one heap block: a parsed pair then costs one
		// block, and the node holds one more reference to the value's block, so that a copy of the value
		// outlives the node. Blocks come from _pSpare when it has one of the size.
		TCRegistry *fp_NewChild(t_CStr &&_Key, uint64_t _KeyPrefix, uint32_t _Sequence, char const *_pValue = nullptr, mint _nValue = 0,
			NStr::EStrEncoding _Encoding = NStr::EStrEncoding_System, CSpareNodes *_pSpare = nullptr);
		// A node's block goes to _pSpare, when given, if nothing else holds it.
		static void fsp_DeleteNode(TCRegistry *_pNode, CSpareNodes *_pSpare = nullptr) noexcept;
		void fp_DeleteChildren(CSpareNodes *_pSpare = nullptr) noexcept;
		void fp_Parse(t_CStr const &_Text, CSpareNodes *_pSpare, FParsed _fParsed = nullptr, void *_pParsedContext = nullptr);
		TCRegistry const *fp_Walk(char const *_pPath, size_t _nPath, char const **_ppMissing, size_t *_pnMissing, TCRegistry const **_ppParent) const noexcept;

		// The key's first 7 bytes (big-endian, zero-padded) above its length (at most 255) in the low byte.
		// Compared as a number it orders two keys as their texts do, unless the 7 bytes tie and both texts
		// are longer than 7: most steps of a tree walk then never touch the key's block.
		[[nodiscard]] static uint64_t fsp_KeyPrefix(char const *_pText, size_t _Length) noexcept;

		// The number goes in the key's tail padding: a node of 64 bytes behind a value's block of 40 makes a
		// block of the heap's 112-byte size.
		[[no_unique_address]] t_CKey m_Key;
		uint32_t m_NextChildNumber = 0;
		t_CValue m_Value;
		uint64_t m_KeyPrefix = 0; // the empty key's; beside the link, as the tree walk reads both
		NContainer::CAVLTreeLink m_Link; // in the parent's child tree

		struct CChildKeyTraits
		{
			// A node's key, or a path segment in place. The text is read only when the prefixes cannot decide.
			struct CKey
			{
				uint64_t m_Prefix;
				// Read only when the texts tie: the walk then touches no more of a node than its prefix and link.
				uint32_t const *m_pSequence;
				t_CStr const *m_pKey; // the node's key text; null for a segment
				char const *m_pText; // the segment
				size_t m_Length;
			};
			[[nodiscard]] static CKey fs_GetKey(TCRegistry const &_Node) noexcept
			{
				return {_Node.m_KeyPrefix, &_Node.m_Key.m_Sequence, &_Node.m_Key.m_Key, nullptr, 0};
			}
			[[nodiscard]] static int fs_CompareText(CKey const &_Left, CKey const &_Right) noexcept
			{
				uint64_t const Differ = _Left.m_Prefix ^ _Right.m_Prefix;
				uint64_t const nShorter = std::min(_Left.m_Prefix & 0xFF, _Right.m_Prefix & 0xFF);
				// The 7 bytes differ, or the shorter text lies wholly in them (so it is a prefix of the other).
				if ((Differ >> 8) || nShorter <= 7)
					return Differ ? (_Left.m_Prefix < _Right.m_Prefix ? -1 : 1) : 0;
				return t_CKey::fs_CompareText(fsp_Text(_Left), fsp_Length(_Left), fsp_Text(_Right), fsp_Length(_Right));
			}
			// Texts first, then the order of arrival: one comparison per tree level.
			[[nodiscard]] static int64_t fs_Compare(CKey const &_Left, CKey const &_Right) noexcept
			{
				if (int Result = fs_CompareText(_Left, _Right))
					return Result;
				return int64_t(*_Left.m_pSequence) - int64_t(*_Right.m_pSequence);
			}
			[[nodiscard]] static bool fs_Less(CKey const &_Left, CKey const &_Right) noexcept { return fs_Compare(_Left, _Right) < 0; }

		private:
			static char const *fsp_Text(CKey const &_Key) noexcept { return _Key.m_pKey ? _Key.m_pKey->f_GetStr() : _Key.m_pText; }
			static size_t fsp_Length(CKey const &_Key) noexcept { return _Key.m_pKey ? size_t(_Key.m_pKey->f_GetLength()) : _Key.m_Length; }
		};
		using CChildTree = NContainer::TCAVLTree<TCRegistry, &TCRegistry::m_Link, CChildKeyTraits>;

		// Its head bit: the node lies behind its value's string block, in one heap block (fp_NewChild).
		CChildTree m_Children;
		TCRegistry *m_pParent = nullptr;
	};

	using CRegistry = TCRegistry<NStr::CStr, NStr::CStr, TCRegistryKeyStrMulti<NStr::CStr>, 0>;

	extern template class TCRegistry<NStr::CStr, NStr::CStr, TCRegistryKeyStrMulti<NStr::CStr>, 0>;
}
