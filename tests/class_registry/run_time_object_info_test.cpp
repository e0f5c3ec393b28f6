// The run-time class registry: namespaces and placeholders, replacement, unregistration and creation.

#include "vyr/class_registry/runtime_class_named.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace NVyr;

namespace
{
	// The two structs are what the tests register: f_Kind tells them apart through a base pointer,
	// and the virtual destructor lets a CImageIO_Png be deleted as a CImageIO.
	struct CImageIO
	{
		virtual ~CImageIO() = default;
		virtual int f_Kind() const { return 0; }
	};
	struct CImageIO_Png : CImageIO
	{
		int f_Kind() const override { return 1; }
		// Nonzero, so that reading 7 back shows the constructor ran on the storage it was given.
		uint64_t m_Data = 7;
	};

	using CPngClass = TRuntimeClassNamed<CImageIO_Png>;
	using CBaseClass = TRuntimeClassNamed<CImageIO>;

	// Collects the derived classes in the order of the registry's own links, so comparing the
	// result checks order as well as membership.
	std::vector<CRunTimeObjectInfo *> fg_Derived(CRunTimeObjectInfo const &_Info)
	{
		std::vector<CRunTimeObjectInfo *> Derived;
		for (auto *pDerived = _Info.f_GetFirstDerived(); pDerived; pDerived = pDerived->f_GetNextDerived())
			Derived.push_back(pDerived);
		return Derived;
	}

	// A call that raises nothing yields a text that matches no expected message, so a missing
	// exception fails the comparison. Exceptions of other types pass through.
	std::string fg_ExceptionText(auto &&_fCall)
	{
		try
		{
			_fCall();
		}
		catch (NException::CExceptionBase const &_Exception)
		{
			return _Exception.f_GetMessageText();
		}
		return "no exception";
	}
}

TEST(RunTimeClass, BaseRegisteredLaterReplacesItsPlaceholder)
{
	CRunTimeObjectRegistry Registry;
	{
		// The base named here is not registered yet, so the registry has to stand something in for
		// it.
		CPngClass Png("NZOCC::CImageIO_Png", "NVyr::NGraphics::CImageIO", Registry);
		EXPECT_EQ(Registry.f_GetContainerCount(), 4); // NZOCC, NVyr, NVyr::NGraphics, the placeholder
		CRunTimeObjectInfo *pPlaceholder = Registry.f_Find("NVyr::NGraphics::CImageIO");
		ASSERT_NE(pPlaceholder, nullptr);
		EXPECT_FALSE(pPlaceholder->f_IsClass());
		EXPECT_EQ(Png.f_GetBase(), pPlaceholder);
		EXPECT_EQ(fg_Derived(*pPlaceholder), std::vector<CRunTimeObjectInfo *>{&Png});
		EXPECT_EQ(Png.f_GetContainer(), Registry.f_Find("NZOCC"));
		EXPECT_STREQ(Png.f_GetShortName(), "CImageIO_Png");

		// Split at the last "::": the container "NVyr::NGraphics" holds the short name "CImageIO".
		auto *pGraphics = static_cast<CRunTimeObjectInfoContainer *>(Registry.f_Find("NVyr::NGraphics"));
		ASSERT_NE(pGraphics, nullptr);
		EXPECT_TRUE(pGraphics->f_GetName() == "NVyr::NGraphics");
		EXPECT_STREQ(pGraphics->f_GetShortName(), "NGraphics");
		EXPECT_EQ(pGraphics->f_FindMember("CImageIO"), pPlaceholder);

		{
			CBaseClass Base("NVyr::NGraphics::CImageIO", nullptr, Registry);
			// One less than before: the placeholder is gone, and a registered class such as Base
			// is not counted as a container.
			EXPECT_EQ(Registry.f_GetContainerCount(), 3);
			EXPECT_EQ(Registry.f_Find("NVyr::NGraphics::CImageIO"), &Base);
			// Png was not touched, yet its base pointer now leads to the real class: the
			// replacement redirects the classes that derive from it.
			EXPECT_EQ(Png.f_GetBase(), &Base);
			EXPECT_EQ(fg_Derived(Base), std::vector<CRunTimeObjectInfo *>{&Png});
			EXPECT_EQ(Base.f_GetContainer(), pGraphics);

			// The base unregisters while PNG still names it: a placeholder of the same name takes its place.
		}
		// Looked up anew, because the earlier placeholder was replaced when Base registered.
		pPlaceholder = Registry.f_Find("NVyr::NGraphics::CImageIO");
		ASSERT_NE(pPlaceholder, nullptr);
		EXPECT_FALSE(pPlaceholder->f_IsClass());
		EXPECT_STREQ(pPlaceholder->f_GetShortName(), "CImageIO");
		EXPECT_TRUE(static_cast<CRunTimeObjectInfoContainer *>(pPlaceholder)->f_GetName() == "NVyr::NGraphics::CImageIO");
		EXPECT_EQ(Png.f_GetBase(), pPlaceholder);
		EXPECT_EQ(Registry.f_GetContainerCount(), 4);
	}
	// The last user of the placeholder left: it goes, and so do the namespaces that became empty.
	EXPECT_EQ(Registry.f_GetContainerCount(), 0);
	// The count covers containers only; an empty root also shows that no class stayed behind.
	EXPECT_EQ(Registry.begin(), Registry.end());
}

TEST(RunTimeClass, DuplicateRegistrationRaisesBeforeEnteringAnything)
{
	CRunTimeObjectRegistry Registry;
	CPngClass Png("NZOCC::CImageIO_Png", nullptr, Registry);
	// An optional lets the constructor run inside the lambda. When it raises, the optional stays
	// empty and no destructor runs for the failed registration.
	std::optional<CPngClass> Again;
	EXPECT_EQ(fg_ExceptionText([&] { Again.emplace("NZOCC::CImageIO_Png", "NBase::CFirst", Registry); }), "This runtimeclass is already registered");
	EXPECT_EQ(Registry.f_Find("NZOCC::CImageIO_Png"), &Png);
	// The containers made on the way remain, the base placeholder among them.
	ASSERT_NE(Registry.f_Find("NBase::CFirst"), nullptr);
	// The base's name was entered but the failed class was not linked to it, so no pointer to a
	// dead object is left in the list.
	EXPECT_TRUE(fg_Derived(*Registry.f_Find("NBase::CFirst")).empty());
	// NZOCC, NBase and the placeholder NBase::CFirst.
	EXPECT_EQ(Registry.f_GetContainerCount(), 3);

	// A namespace cannot take a name that is present, even a placeholder's.
	auto *pContainer = CRunTimeObjectInfoContainer::fs_Create(Registry);
	EXPECT_EQ(fg_ExceptionText([&] { pContainer->f_Construct("NZOCC", nullptr, 0, Registry); }), "This runtimeclass is already registered");
	// The failed f_Construct leaves the container with the test, which returns it to the registry
	// it was created from.
	CRunTimeObjectInfoContainer::fs_Destroy(Registry, pContainer);
}

TEST(RunTimeClass, CreatesObjectsOnlyThroughRegisteredClasses)
{
	CRunTimeObjectRegistry Registry;
	CPngClass Png("NZOCC::CImageIO_Png", "NVyr::NGraphics::CImageIO", Registry);
	EXPECT_EQ(Png.f_GetObjectSize(), mint(sizeof(CImageIO_Png)));
	EXPECT_EQ(Png.f_GetObjectAlign(), mint(alignof(CImageIO_Png)));
	// Storage for construction in place needs both the size and the alignment of the class.
	alignas(CImageIO_Png) unsigned char Storage[sizeof(CImageIO_Png)];
	auto *pInPlace = static_cast<CImageIO_Png *>(Png.f_CreateObject(Storage));
	EXPECT_EQ(pInPlace->m_Data, 7u);
	// The object lives in a local array, so its destructor is called directly; delete would try to
	// free that array.
	pInPlace->~CImageIO_Png();
	auto *pNew = static_cast<CImageIO *>(Png.f_CreateObject());
	EXPECT_EQ(pNew->f_Kind(), 1);
	delete pNew;

	CRunTimeObjectInfo *pPlaceholder = Registry.f_Find("NVyr::NGraphics::CImageIO");
	ASSERT_NE(pPlaceholder, nullptr);
	char const *pText = "Trying to create an run time object with an unregistered class";
	// The placeholder can be found by name but knows no type: creating, in either form, and asking
	// for size or alignment all raise the same text.
	EXPECT_EQ(fg_ExceptionText([&] { (void)pPlaceholder->f_CreateObject(); }), pText);
	EXPECT_EQ(fg_ExceptionText([&] { (void)pPlaceholder->f_CreateObject(Storage); }), pText);
	EXPECT_EQ(fg_ExceptionText([&] { (void)pPlaceholder->f_GetObjectSize(); }), pText);
	EXPECT_EQ(fg_ExceptionText([&] { (void)pPlaceholder->f_GetObjectAlign(); }), pText);
}

TEST(RunTimeClass, DerivedListKeepsRegistrationOrderAcrossReplacement)
{
	CRunTimeObjectRegistry Registry;
	CPngClass First("NA::CFirst", "NB::CBase", Registry);
	CPngClass Second("CSecond", "NB::CBase", Registry);
	// Base registers between its derived classes: First and Second were linked to the placeholder
	// and must move over in order, before Third is added behind them.
	CBaseClass Base("NB::CBase", nullptr, Registry);
	CPngClass Third("NA::CThird", "NB::CBase", Registry);
	// The parentheses keep the commas in the braces from splitting the macro's arguments.
	EXPECT_EQ(fg_Derived(Base), (std::vector<CRunTimeObjectInfo *>{&First, &Second, &Third}));
	EXPECT_EQ(Second.f_GetContainer(), &Registry); // a name without "::" lives in the root

	std::vector<std::string> Names;
	for (auto const &Member : *Registry.f_Find("NA"))
		Names.push_back(Member.f_GetShortName());
	// Only the members of NA, by short name and in registration order; CSecond is in the root.
	EXPECT_EQ(Names, (std::vector<std::string>{"CFirst", "CThird"}));
}

TEST(RunTimeClass, NestedNamesUnderARegisteredClass)
{
	CRunTimeObjectRegistry Registry;
	std::optional<CBaseClass> Outer;
	Outer.emplace("NA::COuter", nullptr, Registry);
	{
		CPngClass Inner("NA::COuter::CInner", nullptr, Registry);
		// A registered class can hold members itself, so no placeholder is made for NA::COuter
		// here.
		EXPECT_EQ(Inner.f_GetContainer(), &*Outer);
		EXPECT_EQ(Outer->f_FindMember("CInner"), &Inner);

		// The outer class goes while its member stays: a placeholder with its qualified name keeps the member.
		Outer.reset();
		auto *pPlaceholder = static_cast<CRunTimeObjectInfoContainer *>(Registry.f_Find("NA::COuter"));
		ASSERT_NE(pPlaceholder, nullptr);
		EXPECT_TRUE(pPlaceholder->f_GetName() == "NA::COuter");
		EXPECT_EQ(Inner.f_GetContainer(), pPlaceholder);

		// And the class, registered again, takes the placeholder's place with its member.
		Outer.emplace("NA::COuter", nullptr, Registry);
		EXPECT_EQ(Inner.f_GetContainer(), &*Outer);
		// Only NA is left, as the placeholder for COuter was replaced again.
		EXPECT_EQ(Registry.f_GetContainerCount(), 1);
	}
	// Inner has already gone, so nothing needs a placeholder this time, and NA goes once it is
	// empty.
	Outer.reset();
	EXPECT_EQ(Registry.f_GetContainerCount(), 0);
}

TEST(RunTimeClass, RegistryGoingFirstLetsItsClassesGo)
{
	// Declared outside the registry's scope so that the class outlives it.
	std::optional<CPngClass> Png;
	{
		CRunTimeObjectRegistry Registry;
		Png.emplace("NZOCC::CImageIO_Png", "NVyr::CBase", Registry);
	}
	// The registry cleared these pointers as it went; otherwise the reset below would reach into a
	// destroyed registry.
	EXPECT_EQ(Png->f_GetContainer(), nullptr);
	EXPECT_EQ(Png->f_GetBase(), nullptr);
	Png.reset(); // nothing left to unregister from
}

namespace
{
	// A static registration, as the image codecs make them.
	CPngClass g_RegisterPng("NVyrTest::CStaticPng", "NVyrTest::CStaticBase");
}

TEST(RunTimeClass, StaticRegistrationInTheProcessRegistry)
{
	CRunTimeObjectRegistry &Registry = fg_RunTimeObjectRegistry();
	EXPECT_EQ(Registry.f_Find("NVyrTest::CStaticPng"), &g_RegisterPng);
	// Compared with itself later rather than with a fixed number, since the process registry is
	// shared with other static registrations.
	mint nBefore = Registry.f_GetContainerCount();
	{
		// NVyrTest is already there because of g_RegisterPng, so this class neither adds a
		// container nor takes one away when it goes.
		CBaseClass Local("NVyrTest::CLocal", nullptr);
		EXPECT_EQ(Registry.f_Find("NVyrTest::CLocal"), &Local);
	}
	EXPECT_EQ(Registry.f_Find("NVyrTest::CLocal"), nullptr); // unregistered when destroyed
	EXPECT_EQ(Registry.f_GetContainerCount(), nBefore);
}
