#pragma once
// TRuntimeClassNamed: the static registration of a class under its qualified name, with the qualified name
// of its base (or none). Its descriptor creates objects of the class; it registers when it is constructed,
// during static initialisation, and unregisters when it is destroyed at exit.
//	NVyr::TRuntimeClassNamed<CImageIO_Png> g_RegisterPng("NZOCC::CImageIO_Png", "NVyr::NGraphics::CImageIO");

#include "vyr/class_registry/run_time_object_info.h"

#include <new>

namespace NVyr
{
	template <typename t_CClass>
	class TRuntimeClassNamed final : public CRunTimeObjectInfo
	{
	public:
		// The names are not copied: pass literals.
		TRuntimeClassNamed(char const *_pQualifiedName, char const *_pBaseName) { f_Construct(_pQualifiedName, _pBaseName, 1); }
		TRuntimeClassNamed(char const *_pQualifiedName, char const *_pBaseName, CRunTimeObjectRegistry &_Registry)
		{
			f_Construct(_pQualifiedName, _pBaseName, 1, _Registry);
		}

		[[nodiscard]] void *f_CreateObject(void *_pAddress) const override { return new (_pAddress) t_CClass(); }
		[[nodiscard]] void *f_CreateObject() const override { return new t_CClass(); }
		[[nodiscard]] mint f_GetObjectSize() const override { return mint(sizeof(t_CClass)); }
		[[nodiscard]] mint f_GetObjectAlign() const override { return mint(alignof(t_CClass)); }
	};
}
