#pragma once
// The run-time class registry: classes that must be found or created by name register a descriptor under
// their qualified name ("NZOCC::CImageIO_Png") and, optionally, their base's. Every "::" prefix of a name is
// a namespace container; a container keeps its members in a tree ordered by short name, and a descriptor
// keeps the descriptors that name it as base. Registration works in any order: a name needed before its
// class registers is held by a placeholder container, which the class replaces when it registers. A class
// that unregisters while something still refers to it leaves a placeholder; unused placeholders go away.
// Runs during static initialisation and exit, on one thread: nothing here locks.

#include "vyr/intrusive/avl_tree.h"
#include "vyr/container/linked_list.h"
#include "vyr/mem/node_pool.h"
#include "vyr/str/str.h"

#include <cstdint>
#include <cstring>

namespace NVyr
{
	class CRunTimeObjectInfoContainer;
	class CRunTimeObjectRegistry;

	class CRunTimeObjectInfo
	{
		// First, so that the member pointers of the list and tree types below can name them.
		NContainer::CAVLTreeLink m_TreeLink; // node in its container's member tree
		NContainer::CIntrusiveLink m_DerivedLink; // element of its base's derived list

	public:
		CRunTimeObjectInfo() noexcept = default;
		CRunTimeObjectInfo(CRunTimeObjectInfo const &) = delete;
		CRunTimeObjectInfo &operator=(CRunTimeObjectInfo const &) = delete;
		// A registered class unregisters.
		virtual ~CRunTimeObjectInfo();

		// Constructs an object at _pAddress (f_GetObjectSize bytes, aligned to f_GetObjectAlign); returns it.
		[[nodiscard]] virtual void *f_CreateObject(void *_pAddress) const = 0;
		// Allocates and constructs an object.
		[[nodiscard]] virtual void *f_CreateObject() const = 0;
		[[nodiscard]] virtual mint f_GetObjectSize() const = 0;
		[[nodiscard]] virtual mint f_GetObjectAlign() const = 0;

		// Registers this descriptor under _pQualifiedName (not copied: it must outlive the registration) with
		// the base named _pBaseName (or none). _bClass is 1 for a class, 0 for a namespace container. Raises
		// "This runtimeclass is already registered" when the name is a registered class, or when a container
		// is registered under a name already present.
		void f_Construct(char const *_pQualifiedName, char const *_pBaseName, uint32_t _bClass, CRunTimeObjectRegistry &_Registry);
		void f_Construct(char const *_pQualifiedName, char const *_pBaseName, uint32_t _bClass);

		[[nodiscard]] char const *f_GetShortName() const noexcept { return m_pShortName; }
		[[nodiscard]] CRunTimeObjectInfo *f_GetBase() const noexcept { return m_pBase; }
		[[nodiscard]] CRunTimeObjectInfo *f_GetContainer() const noexcept { return m_pContainer; }
		[[nodiscard]] bool f_IsClass() const noexcept { return m_bClass == 1; }
		// The member of this namespace with the short name, or null.
		[[nodiscard]] CRunTimeObjectInfo *f_FindMember(char const *_pShortName) const { return m_Members.f_Find(_pShortName); }
		// The descriptor of a qualified name below this one, or null.
		[[nodiscard]] CRunTimeObjectInfo *f_Find(char const *_pQualifiedName) const;

		// The descriptors that name this one as base, in registration order.
		[[nodiscard]] CRunTimeObjectInfo *f_GetFirstDerived() const noexcept { return m_Derived.f_GetFirst(); }
		[[nodiscard]] CRunTimeObjectInfo *f_GetNextDerived() const noexcept { return CDerivedList::fs_GetNext(*this); }
		// Members of this namespace in short-name order (unsigned bytes).
		[[nodiscard]] auto begin() const { return m_Members.begin(); }
		[[nodiscard]] auto end() const noexcept { return m_Members.end(); }

	protected:
		// Unused: flag 0, no derived descriptors, no members.
		[[nodiscard]] bool fp_IsUnusedPlaceholder() const noexcept { return m_bClass == 0 && m_Derived.f_IsEmpty() && m_Members.f_IsEmpty(); }

	private:
		friend class CRunTimeObjectInfoContainer;
		friend class CRunTimeObjectRegistry;

		struct CNameKey
		{
			using CKey = char const *;
			[[nodiscard]] static char const *fs_GetKey(CRunTimeObjectInfo const &_Info) noexcept { return _Info.m_pShortName; }
			[[nodiscard]] static bool fs_Less(char const *_pLeft, char const *_pRight) noexcept { return std::strcmp(_pLeft, _pRight) < 0; }
		};
		using CDerivedList = NContainer::TCLinkedList<CRunTimeObjectInfo, &CRunTimeObjectInfo::m_DerivedLink>;
		using CMemberTree = NContainer::TCAVLTree<CRunTimeObjectInfo, &CRunTimeObjectInfo::m_TreeLink, CNameKey>;

		// Finds or creates (as placeholder containers) every "::" level of the first _Length bytes of the name.
		[[nodiscard]] static CRunTimeObjectInfo *fsp_RegisterNamespaces(CRunTimeObjectRegistry &_Registry, char const *_pName, mint _Length);
		void fp_Unregister();
		// Moves the derived descriptors and members of _Other to this descriptor.
		void fp_TakeOver(CRunTimeObjectInfo &_Other) noexcept;
		// Appends this descriptor to _Base's derived list, leaving any other list first.
		void fp_SetBase(CRunTimeObjectInfo *_pBase) noexcept;
		// Removes a placeholder that nothing refers to any more, and then the ones that became unused with it.
		static void fsp_RemoveIfUnused(CRunTimeObjectInfo *_pInfo) noexcept;
		[[nodiscard]] CRunTimeObjectRegistry &fp_GetRegistry() noexcept;
		[[nodiscard]] NStr::CStr fp_GetQualifiedName() const;

		CDerivedList m_Derived; // the descriptors whose base is this one
		CMemberTree m_Members; // the members of the namespace this one names
		CRunTimeObjectInfo *m_pBase = nullptr;
		CRunTimeObjectInfo *m_pContainer = nullptr;
		char const *m_pShortName = ""; // after the last "::" of the name it was registered with
		uint32_t m_bClass = 1; // 1: registered class; 0: namespace container or placeholder
	};

	// A namespace container or placeholder: owns its qualified name. Asking it for an object raises
	// "Trying to create an run time object with an unregistered class".
	class CRunTimeObjectInfoContainer : public CRunTimeObjectInfo
	{
	public:
		[[nodiscard]] void *f_CreateObject(void *_pAddress) const override;
		[[nodiscard]] void *f_CreateObject() const override;
		[[nodiscard]] mint f_GetObjectSize() const override;
		[[nodiscard]] mint f_GetObjectAlign() const override;

		[[nodiscard]] NStr::CStr const &f_GetName() const noexcept { return m_Name; }

		// An empty container in a node of the registry's pool: detached, no base, no container, no name,
		// flag 1 until the caller sets it.
		[[nodiscard]] static CRunTimeObjectInfoContainer *fs_Create(CRunTimeObjectRegistry &_Registry);
		// Destroys a container of the pool and gives its node back.
		static void fs_Destroy(CRunTimeObjectRegistry &_Registry, CRunTimeObjectInfoContainer *_pContainer) noexcept;

	protected:
		CRunTimeObjectInfoContainer() noexcept = default;

	private:
		friend class CRunTimeObjectInfo;

		NStr::CStr m_Name;
	};

	// The root container (names without "::") and the pool of the containers.
	class CRunTimeObjectRegistry : public CRunTimeObjectInfoContainer
	{
	public:
		CRunTimeObjectRegistry() noexcept;
		// Gives back every container still held; classes still registered are detached from it.
		~CRunTimeObjectRegistry() override;

		// Containers taken from the pool and not given back.
		[[nodiscard]] mint f_GetContainerCount() const noexcept { return m_nContainers; }

	private:
		friend class CRunTimeObjectInfoContainer;
		void fp_Release(CRunTimeObjectInfo &_Info) noexcept;

		mint m_nContainers = 0;
		NMem::TCNodePool<104> m_Pool; // on the non-tracked heap; a node's payload holds one container
	};

	// The process's registry; built by its first user, so it outlives every static registration.
	[[nodiscard]] CRunTimeObjectRegistry &fg_RunTimeObjectRegistry();

	static_assert(sizeof(CRunTimeObjectInfoContainer) == 96, "a container fills a 104-byte pool node after its page pointer");
	static_assert(sizeof(CRunTimeObjectInfoContainer) <= NMem::TCNodePool<104>::mc_NodeSize - 8);
}
