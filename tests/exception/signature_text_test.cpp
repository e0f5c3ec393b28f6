/*
 * Checks the parsing that reduces a compiler's function signature to a qualified name, or to the
 * type argument it was instantiated with. The table tests feed in fixed signatures of several
 * compiler styles, so those forms are covered in each build. The remaining tests go through
 * fg_GetTypeName and DVyrFunctionName and thus rest on the signature that the building compiler
 * really writes.
 */
#include "vyr/exception/signature_text.h"
#include "vyr/exception/exception.h"
#include "vyr/exception/type_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr;

namespace
{
	std::string fg_FunctionName(std::string_view _Signature)
	{
		// Two passes: with a null target the call only returns the length, then it writes into a
		// string of that size. A '?' left in the result shows that the second pass wrote less than
		// the first counted.
		std::string Name(NException::fg_FunctionNameFromSignature(_Signature, nullptr), '?');
		NException::fg_FunctionNameFromSignature(_Signature, Name.data());
		return Name;
	}

	std::string fg_TypeArgument(std::string_view _Signature)
	{
		// The same two passes as above, so measuring and writing must agree here too.
		std::string Name(NException::fg_TypeArgumentFromSignature(_Signature, nullptr), '?');
		NException::fg_TypeArgumentFromSignature(_Signature, Name.data());
		return Name;
	}
}

// Texts as g++ 12 and clang 14 write them; each compiler's must read right whichever builds the library.
TEST(SignatureText, FunctionNames)
{
	struct CCase
	{
		char const *m_pSignature;
		char const *m_pName;
	};
	// For C<T, I>::f with T = std::vector<int> and I = 3 the class parameters are replaced, giving
	// C<std::vector<int>, 3>::f, while the function's own U is left out. A pack loses its braces:
	// {int, char} becomes P<int, char> and {} becomes P<>. Operator names contain <, > or () that
	// must not be taken for template or parameter brackets.
	CCase const Cases[] = {
		{"void NVyr::NA::fg_Plain(int)", "NVyr::NA::fg_Plain"},
		{"int main()", "main"},
		{"static void NVyr::NContainer::CVectorBoundsCheck::fs_CheckBounds(mint, mint)", "NVyr::NContainer::CVectorBoundsCheck::fs_CheckBounds"},
		// g++ keeps the class's parameters in the name and lists the arguments after it.
		{"static const char* NVyr::NA::C<T, I>::f(U, std::vector<T>) [with U = double; T = std::vector<int>; int I = 3]",
			"NVyr::NA::C<std::vector<int>, 3>::f"},
		{"const char* NVyr::NA::C<T, I>::In::h() [with T = char; int I = 1]", "NVyr::NA::C<char, 1>::In::h"},
		{"NVyr::NA::C<T, I>::In::~In() [with T = char; int I = 1]", "NVyr::NA::C<char, 1>::In::~In"},
		{"static void NVyr::P<Ts>::f() [with Ts = {int, char}]", "NVyr::P<int, char>::f"},
		{"static void NVyr::P<Ts>::f() [with Ts = {}]", "NVyr::P<>::f"},
		{"void NVyr::P<Ts>::g() [with int ...Is = {1, 2}; Ts = {int}]", "NVyr::P<int>::g"},
		{"void NVyr::Q<T>::f(typename T::CType) [with T = NVyr::R<long int, 2>]", "NVyr::Q<NVyr::R<long int, 2>>::f"},
		{"bool NVyr::NA::C<T, I>::operator<(const NVyr::NA::C<T, I>&) const [with T = int; int I = 2]", "NVyr::NA::C<int, 2>::operator<"},
		{"NVyr::NA::C<T, I>::operator int() const [with T = int; int I = 2]", "NVyr::NA::C<int, 2>::operator int"},
		{"NVyr::S& NVyr::S::operator<<(int)", "NVyr::S::operator<<"},
		{"void NVyr::S::operator>(int)", "NVyr::S::operator>"},
		{"void NVyr::S::operator()()", "NVyr::S::operator()"},
		{"static void* NVyr::S::operator new(size_t)", "NVyr::S::operator new"},
		{"void NVyr::NA::{anonymous}::anon()", "NVyr::NA::{anonymous}::anon"},
		{"NVyr::NA::{anonymous}::anon()::<lambda()>", "NVyr::NA::{anonymous}::anon()::<lambda()>"},
		{"NVyr::NA::fg_F()::<lambda(auto:3)> [with auto:3 = int]", "NVyr::NA::fg_F()::<lambda(auto:3)>"},
		// clang puts the class's arguments in the name itself.
		{"static const char *NVyr::NA::C<std::vector<int>, 3>::f(U, std::vector<T>) [T = std::vector<int>, I = 3, U = double]",
			"NVyr::NA::C<std::vector<int>, 3>::f"},
		{"const char *NVyr::NA::C<int, 2>::g() const [T = int, I = 2]", "NVyr::NA::C<int, 2>::g"},
		{"NVyr::S &NVyr::S::operator<<(int)", "NVyr::S::operator<<"},
		{"static void *NVyr::S::operator new(size_t)", "NVyr::S::operator new"},
		{"int NVyr::NA::C<int, 2>::operator int() const [T = int, I = 2]", "NVyr::NA::C<int, 2>::operator int"},
		{"void NVyr::NA::(anonymous namespace)::anon()", "NVyr::NA::(anonymous namespace)::anon"},
		{"auto NVyr::NA::(anonymous namespace)::anon()::(anonymous class)::operator()() const",
			"NVyr::NA::(anonymous namespace)::anon()::(anonymous class)::operator()"},
		{"static void NVyr::P<>::f() [Ts = <>]", "NVyr::P<>::f"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_FunctionName(Case.m_pSignature), Case.m_pName) << Case.m_pSignature;
}

TEST(SignatureText, TypeArguments)
{
	struct CCase
	{
		char const *m_pSignature;
		char const *m_pType;
	};
	// The argument's end depends on nesting: the comma in C<int, 3> and the inner bracket of int
	// [4] belong to the type, while the semicolon after it ends it. In the __cdecl form the word
	// class and the blank before the closing > are kept.
	CCase const Cases[] = {
		{"consteval std::string_view NVyrTypeSignature::fg_Signature() [with t_CType = NVyr::NA::C<int, 3>; std::string_view = "
		 "std::basic_string_view<char>]",
			"NVyr::NA::C<int, 3>"},
		{"std::string_view NVyrTypeSignature::fg_Signature() [t_CType = NVyr::NA::C<int, 3>]", "NVyr::NA::C<int, 3>"},
		{"std::string_view NVyrTypeSignature::fg_Signature() [t_CType = int [4]]", "int [4]"},
		{"const char *__cdecl NVyr::fg_GetTypeName<class NVyr::NA::C<int,3> >(void)", "class NVyr::NA::C<int,3> "},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_TypeArgument(Case.m_pSignature), Case.m_pType) << Case.m_pSignature;
}

TEST(SignatureText, TypeNameOfTheCompiler)
{
	using CNormal = NException::TCException<NException::CNormalExceptionTag>;
	// An alias has no name of its own here: CNormal is reported as the template instance it stands
	// for.
	EXPECT_STREQ(fg_GetTypeName<CNormal>(), "NVyr::NException::TCException<NVyr::NException::CNormalExceptionTag>");
	// Compares addresses, not characters: repeated calls for one type must return the same stored
	// text.
	EXPECT_EQ(fg_GetTypeName<CNormal>(), fg_GetTypeName<CNormal>());
	EXPECT_STREQ(fg_GetTypeName<NException::CExceptionMemory>(), "NVyr::NException::CExceptionMemory");
	EXPECT_STREQ(fg_GetTypeName<int>(), "int");
}

namespace NVyrSignatureTest
{
	template <typename t_CValue, int t_Count>
	struct TCHolder
	{
		// The function has a template parameter of its own, deduced as double from the 1.0 passed
		// below. The expected name leaves it out and shows only the arguments of the class.
		template <typename t_CArgument>
		static char const *fs_Name(t_CArgument)
		{
			// Has to be used inside the function body, since it yields the name of the function
			// around it.
			return DVyrFunctionName;
		}
	};
}

// The compiler building this test writes its own form; both must give the same name.
TEST(SignatureText, NameOfTheEnclosingFunction)
{
	EXPECT_STREQ((NVyrSignatureTest::TCHolder<NException::CExceptionMemory, 4>::fs_Name(1.0)),
		"NVyrSignatureTest::TCHolder<NVyr::NException::CExceptionMemory, 4>::fs_Name");
}
