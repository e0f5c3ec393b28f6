#pragma once
// The test module, a shared object with its own copy of the library, loaded with dlopen (RTLD_LOCAL) for
// the life of one test.

#include "platform/library.h"

#include <gtest/gtest.h>

class CTestModule
{
public:
	CTestModule()
		: m_pModule(NVyr::NPlatform::fg_LoadLibrary(VYR_TEST_RUNTIME_MODULE))
	{
	}
	~CTestModule()
	{
		if (m_pModule)
			NVyr::NPlatform::fg_FreeLibrary(m_pModule);
	}
	CTestModule(CTestModule const &) = delete;
	CTestModule &operator=(CTestModule const &) = delete;

	[[nodiscard]] bool f_IsLoaded() const { return m_pModule != nullptr; }

	template <typename t_CFunction>
	[[nodiscard]] t_CFunction f_Function(char const *_pName) const
	{
		auto fFunction = reinterpret_cast<t_CFunction>(NVyr::NPlatform::fg_GetLibraryFunction(m_pModule, _pName));
		EXPECT_NE(fFunction, nullptr) << _pName;
		return fFunction;
	}

private:
	void *m_pModule;
};
