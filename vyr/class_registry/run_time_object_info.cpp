/*
 * Maintains the tree of names while classes register and unregister in any order. Registration
 * resolves the container and the base first, creating missing levels from the registry's pool, and
 * then links the descriptor into its container's member tree and its base's derived list. Where a
 * placeholder meets a class of the same name, fp_TakeOver moves the links from one to the other. A
 * descriptor has one tree link and one list link, so it must leave its old place before it joins a
 * new one. The pool owns the containers, while class descriptors belong to whoever constructed
 * them.
 */
#include "vyr/class_registry/run_time_object_info.h"

#include "vyr/exception/exception.h"

#include <new>

namespace NVyr
{
	namespace
	{
		// The position of the last "::" in the first _Length bytes, or -1.
		mint fg_FindLastSeparator(char const *_pName, mint _Length) noexcept
		{
			// A separator takes two bytes, so the scan starts at _Length - 2; a shorter name skips
			// the loop and yields -1.
			for (mint i = _Length - 2; i >= 0; --i)
			{
				if (_pName[i] == ':' && _pName[i + 1] == ':')
					return i;
			}
			return -1;
		}

		// Being noreturn lets the overrides below that return a value end with this call.
		[[noreturn]] void fg_ThrowUnregistered()
		{
			DVyrThrow(NException::CException, "Trying to create an run time object with an unregistered class");
		}
	}

	// Registration

	void CRunTimeObjectInfo::f_Construct(char const *_pQualifiedName, char const *_pBaseName, uint32_t _bClass)
	{
		f_Construct(_pQualifiedName, _pBaseName, _bClass, fg_RunTimeObjectRegistry());
	}

	void CRunTimeObjectInfo::f_Construct(char const *_pQualifiedName, char const *_pBaseName, uint32_t _bClass, CRunTimeObjectRegistry &_Registry)
	{
		mint Length = mint(std::strlen(_pQualifiedName));
		// For "NVyr::NGraphics::CImageIO" the separator is at 15: the first 15 bytes name the
		// container and the short name starts at 17. A name without a separator goes directly
		// under the root.
		mint Separator = fg_FindLastSeparator(_pQualifiedName, Length);
		CRunTimeObjectInfo *pContainer = &_Registry;
		char const *pShortName = _pQualifiedName;
		if (Separator >= 0)
		{
			pContainer = fsp_RegisterNamespaces(_Registry, _pQualifiedName, Separator);
			pShortName = _pQualifiedName + Separator + 2;
		}

		CRunTimeObjectInfo *pBase = nullptr;
		if (_pBaseName)
			pBase = fsp_RegisterNamespaces(_Registry, _pBaseName, mint(std::strlen(_pBaseName)));

		// Looked up after the base, which may have created this very name as a namespace of its own.
		CRunTimeObjectInfo *pExisting = pContainer->m_Members.f_Find(pShortName);
		// A class may replace a placeholder, but nothing may replace a class, and a container may
		// not replace anything.
		if (pExisting && (pExisting->m_bClass == 1 || _bClass == 0))
			DVyrThrow(NException::CException, "This runtimeclass is already registered");

		// Set only after the check above: a refused descriptor keeps a null m_pContainer, so its
		// destructor finds nothing to unregister. The short name must also be in place before
		// f_Insert, because the tree is ordered by it.
		m_pContainer = pContainer;
		m_pShortName = pShortName;
		m_bClass = _bClass;
		CRunTimeObjectInfo *pOldBase = nullptr;
		if (pExisting)
		{
			// The placeholder hands over its derived descriptors and members, then goes.
			fp_TakeOver(*pExisting);
			if (pBase == pExisting)
				pBase = nullptr; // a class cannot be its own base
			// Read before the placeholder is destroyed; the check at the end still needs it.
			pOldBase = pExisting->m_pBase;
			CDerivedList::fs_Unlink(*pExisting);
			// Must come before the insertion below, since both descriptors have the same key in
			// this tree.
			pContainer->m_Members.f_Remove(*pExisting);
			CRunTimeObjectInfoContainer::fs_Destroy(_Registry, static_cast<CRunTimeObjectInfoContainer *>(pExisting));
		}
		pContainer->m_Members.f_Insert(*this);
		// Done before the old base is checked: if the class returns with the same base, this link
		// keeps that base in use.
		if (pBase)
			fp_SetBase(pBase);
		// A placeholder left by an unregistered class kept that class's base, which may now be unused.
		fsp_RemoveIfUnused(pOldBase);
	}

	CRunTimeObjectInfo *CRunTimeObjectInfo::fsp_RegisterNamespaces(CRunTimeObjectRegistry &_Registry, char const *_pName, mint _Length)
	{
		CRunTimeObjectInfo *pCurrent = &_Registry;
		mint Start = 0;
		// Each pass handles one level. "A::B" has length 4: the first pass ends at 1 with prefix
		// "A", the second starts at 3 and ends at 4 with prefix "A::B", and Start = 6 then stops
		// the loop.
		while (Start <= _Length)
		{
			mint End = Start;
			while (End < _Length && !(_pName[End] == ':' && End + 1 < _Length && _pName[End + 1] == ':'))
				++End;
			// The qualified name so far, which a new container keeps as its own name.
			NStr::CStr Prefix;
			Prefix.f_AppendBuffer(_pName, End, NStr::EStrEncoding_CodePoint);
			char const *pShort = Prefix.f_GetStr() + Start;
			CRunTimeObjectInfo *pNext = pCurrent->m_Members.f_Find(pShort);
			if (!pNext)
			{
				auto *pContainer = CRunTimeObjectInfoContainer::fs_Create(_Registry);
				// The container must own the name before f_Construct runs, because the descriptor
				// keeps a pointer into that string as its short name.
				pContainer->m_Name = std::move(Prefix);
				try
				{
					// This calls back into fsp_RegisterNamespaces for the outer levels, but
					// earlier passes have already created those, so they are simply found.
					pContainer->f_Construct(pContainer->m_Name.f_GetStr(), nullptr, 0, _Registry);
				}
				catch (...)
				{
					CRunTimeObjectInfoContainer::fs_Destroy(_Registry, pContainer);
					throw;
				}
				pNext = pContainer;
			}
			pCurrent = pNext;
			Start = End + 2;
		}
		return pCurrent;
	}

	void CRunTimeObjectInfo::fp_TakeOver(CRunTimeObjectInfo &_Other) noexcept
	{
		while (CRunTimeObjectInfo *pDerived = _Other.m_Derived.f_GetFirst())
		{
			// Taking the first and appending it at the end keeps the derived descriptors in
			// registration order.
			CDerivedList::fs_Unlink(*pDerived);
			pDerived->m_pBase = this;
			m_Derived.f_LinkLast(*pDerived);
		}
		while (CRunTimeObjectInfo *pMember = _Other.m_Members.f_GetRoot())
		{
			// Out of the old tree before entering the new one, as both use the same link in the
			// member.
			_Other.m_Members.f_Remove(*pMember);
			pMember->m_pContainer = this;
			m_Members.f_Insert(*pMember);
		}
	}

	void CRunTimeObjectInfo::fp_SetBase(CRunTimeObjectInfo *_pBase) noexcept
	{
		CDerivedList::fs_Unlink(*this);
		m_pBase = _pBase;
		_pBase->m_Derived.f_LinkLast(*this);
	}

	CRunTimeObjectRegistry &CRunTimeObjectInfo::fp_GetRegistry() noexcept
	{
		// Needs an attached descriptor: the topmost one, which has no container, is taken to be
		// the registry and cast to it.
		CRunTimeObjectInfo *pRoot = this;
		while (pRoot->m_pContainer)
			pRoot = pRoot->m_pContainer;
		return static_cast<CRunTimeObjectRegistry &>(*pRoot);
	}

	// Unregistration

	void CRunTimeObjectInfo::fsp_RemoveIfUnused(CRunTimeObjectInfo *_pInfo) noexcept
	{
		// The root is in no container and always stays.
		while (_pInfo && _pInfo->m_pContainer && _pInfo->fp_IsUnusedPlaceholder())
		{
			CRunTimeObjectInfo *pBase = _pInfo->m_pBase;
			CRunTimeObjectInfo *pContainer = _pInfo->m_pContainer;
			CRunTimeObjectRegistry &Registry = _pInfo->fp_GetRegistry();
			CDerivedList::fs_Unlink(*_pInfo);
			pContainer->m_Members.f_Remove(*_pInfo);
			CRunTimeObjectInfoContainer::fs_Destroy(Registry, static_cast<CRunTimeObjectInfoContainer *>(_pInfo));
			fsp_RemoveIfUnused(pBase);
			_pInfo = pContainer;
		}
	}

	void CRunTimeObjectInfo::fp_Unregister()
	{
		CRunTimeObjectInfo *pContainer = m_pContainer;
		if (!pContainer)
			return; // never registered, or its registry has gone
		CRunTimeObjectInfo *pBase = m_pBase;
		if (m_Derived.f_IsEmpty() && m_Members.f_IsEmpty())
		{
			CDerivedList::fs_Unlink(*this);
			m_pBase = nullptr;
			// The base is checked while this descriptor is still in its container. If both live in
			// the same placeholder namespace, removing the base therefore cannot take that
			// namespace away before the next line uses it.
			fsp_RemoveIfUnused(pBase);
			pContainer->m_Members.f_Remove(*this);
			m_pContainer = nullptr;
			fsp_RemoveIfUnused(pContainer);
			return;
		}

		// Something still refers to the name: a placeholder of the same name takes this descriptor's place.
		auto &Registry = fp_GetRegistry();
		auto *pPlaceholder = CRunTimeObjectInfoContainer::fs_Create(Registry);
		// The name is rebuilt from the container chain, so this has to happen before m_pContainer
		// is cleared.
		pPlaceholder->m_Name = fp_GetQualifiedName();
		mint ShortLength = mint(std::strlen(m_pShortName));
		// The short name is the tail of the placeholder's own string, since the class's string may
		// go away with the class. For "N::Foo" that is 6 - 3, offset 3.
		pPlaceholder->m_pShortName = pPlaceholder->m_Name.f_GetStr() + pPlaceholder->m_Name.f_GetLength() - ShortLength;
		pPlaceholder->m_pContainer = pContainer;
		// A new container starts with flag 1; without the 0 it would count as a registered class
		// and never be removed as unused.
		pPlaceholder->m_bClass = 0;
		pPlaceholder->fp_TakeOver(*this);
		pContainer->m_Members.f_Remove(*this);
		pContainer->m_Members.f_Insert(*pPlaceholder);
		CDerivedList::fs_Unlink(*this);
		m_pBase = nullptr;
		m_pContainer = nullptr;
		if (pBase)
			pPlaceholder->fp_SetBase(pBase);
	}

	CRunTimeObjectInfo::~CRunTimeObjectInfo()
	{
		// Containers skip this, as the code that destroys them has already taken them out of the
		// tree.
		if (m_bClass == 1)
			fp_Unregister();
		// Whatever still hangs here (a registry going away) is let go, not destroyed.
		while (CRunTimeObjectInfo *pMember = m_Members.f_GetRoot())
		{
			m_Members.f_Remove(*pMember);
			pMember->m_pContainer = nullptr;
		}
		while (CRunTimeObjectInfo *pDerived = m_Derived.f_GetFirst())
		{
			CDerivedList::fs_Unlink(*pDerived);
			pDerived->m_pBase = nullptr;
		}
		CDerivedList::fs_Unlink(*this);
	}

	NStr::CStr CRunTimeObjectInfo::fp_GetQualifiedName() const
	{
		NStr::CStr Name(m_pShortName);
		// Stops below the root, which has no name of its own. For C in B in A the name grows from
		// "C" to "B::C" to "A::B::C".
		for (CRunTimeObjectInfo const *pLevel = m_pContainer; pLevel && pLevel->m_pContainer; pLevel = pLevel->m_pContainer)
			Name = pLevel->m_pShortName + ("::" + Name);
		return Name;
	}

	CRunTimeObjectInfo *CRunTimeObjectInfo::f_Find(char const *_pQualifiedName) const
	{
		CRunTimeObjectInfo const *pCurrent = this;
		char const *pStart = _pQualifiedName;
		for (;;)
		{
			char const *pEnd = std::strstr(pStart, "::");
			NStr::CStr Component;
			// Copied out because the tree compares null-terminated names, and an inner component
			// is followed by "::" instead.
			Component.f_AppendBuffer(pStart, pEnd ? pEnd - pStart : mint(std::strlen(pStart)), NStr::EStrEncoding_CodePoint);
			CRunTimeObjectInfo *pNext = pCurrent->m_Members.f_Find(Component.f_GetStr());
			if (!pNext || !pEnd)
				return pNext;
			pCurrent = pNext;
			pStart = pEnd + 2;
		}
	}

	// Containers

	void *CRunTimeObjectInfoContainer::f_CreateObject(void *) const
	{
		fg_ThrowUnregistered();
	}

	void *CRunTimeObjectInfoContainer::f_CreateObject() const
	{
		fg_ThrowUnregistered();
	}

	mint CRunTimeObjectInfoContainer::f_GetObjectSize() const
	{
		fg_ThrowUnregistered();
	}

	mint CRunTimeObjectInfoContainer::f_GetObjectAlign() const
	{
		fg_ThrowUnregistered();
	}

	CRunTimeObjectInfoContainer *CRunTimeObjectInfoContainer::fs_Create(CRunTimeObjectRegistry &_Registry)
	{
		void *pNode = _Registry.m_Pool.f_Alloc();
		++_Registry.m_nContainers;
		return new (pNode) CRunTimeObjectInfoContainer;
	}

	void CRunTimeObjectInfoContainer::fs_Destroy(CRunTimeObjectRegistry &_Registry, CRunTimeObjectInfoContainer *_pContainer) noexcept
	{
		// Does not take the container out of its parent's member tree: the caller must have done
		// so, or the tree keeps a link to a freed node.
		_pContainer->~CRunTimeObjectInfoContainer();
		--_Registry.m_nContainers;
		_Registry.m_Pool.f_Free(_pContainer);
	}

	// The registry

	CRunTimeObjectRegistry::CRunTimeObjectRegistry() noexcept
	{
		m_bClass = 0;
	}

	void CRunTimeObjectRegistry::fp_Release(CRunTimeObjectInfo &_Info) noexcept
	{
		while (CRunTimeObjectInfo *pMember = _Info.m_Members.f_GetRoot())
		{
			// Depth first, so a member has no members of its own left by the time it is detached
			// or destroyed.
			fp_Release(*pMember);
			_Info.m_Members.f_Remove(*pMember);
			if (pMember->m_bClass == 1)
			{
				// A class that outlives its registry: it forgets the registry and will not unregister.
				CDerivedList::fs_Unlink(*pMember);
				pMember->m_pBase = nullptr;
				pMember->m_pContainer = nullptr;
			}
			else
				CRunTimeObjectInfoContainer::fs_Destroy(*this, static_cast<CRunTimeObjectInfoContainer *>(pMember));
		}
	}

	CRunTimeObjectRegistry::~CRunTimeObjectRegistry()
	{
		// Has to run here, while the pool still exists; the base destructor would only detach the
		// containers without giving their nodes back.
		fp_Release(*this);
	}

	CRunTimeObjectRegistry &fg_RunTimeObjectRegistry()
	{
		// Built during the first registration, thus complete before that descriptor's constructor
		// ends. Static objects are destroyed in reverse order, so the descriptors unregister
		// first.
		static CRunTimeObjectRegistry s_Registry;
		return s_Registry;
	}
}
