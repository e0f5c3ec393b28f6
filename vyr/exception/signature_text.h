#pragma once
// Reads the compiler's signature texts (__PRETTY_FUNCTION__) at compile time: the qualified name of the
// function with its class's template arguments filled in, and the type argument of a function template.
//
// g++ writes "static void NVyr::NA::TCX<t_CType>::f_Do(int) [with t_CType = long int]" and leaves the
// arguments in the trailing list; clang writes "static void NVyr::NA::TCX<long>::f_Do(int) [t_CType = long]".
// Both give "NVyr::NA::TCX<long int>::f_Do" (clang: "<long>") here. g++ may write an argument without the
// scopes it shares with the function ("TCY<int>" for NVyr::NA::TCY<int>); the name keeps that spelling.

#include <cstddef>
#include <string_view>

namespace NVyr::NException
{
	// A text usable as a template argument, so that each distinct text gets one static copy.
	template <size_t t_Size>
	struct TCStaticText
	{
		constexpr TCStaticText(char const (&_Text)[t_Size])
		{
			for (size_t i = 0; i < t_Size; ++i)
				m_Text[i] = _Text[i];
		}
		constexpr TCStaticText() = default;

		char m_Text[t_Size] = {};
	};

	// Writes the qualified function name read from a signature text to _pOut (when not null) and returns its
	// length without terminator.
	constexpr size_t fg_FunctionNameFromSignature(std::string_view _Signature, char *_pOut);
	// Writes the type argument of a one-parameter function template's signature text, as fg_FunctionNameFromSignature.
	constexpr size_t fg_TypeArgumentFromSignature(std::string_view _Signature, char *_pOut);

	// The function name of a signature text, as a static NUL-terminated text.
	template <TCStaticText t_Signature>
	struct TCFunctionName
	{
		static constexpr std::string_view mc_Signature{t_Signature.m_Text, sizeof(t_Signature.m_Text) - 1};
		static constexpr size_t mc_Length = fg_FunctionNameFromSignature(mc_Signature, nullptr);
		static constexpr TCStaticText<mc_Length + 1> mc_Name = [] {
			TCStaticText<mc_Length + 1> Name;
			fg_FunctionNameFromSignature(mc_Signature, Name.m_Text);
			return Name;
		}();
	};
}

// The qualified name of the enclosing function, with template arguments, as a static text.
#define DVyrFunctionName (::NVyr::NException::TCFunctionName<__PRETTY_FUNCTION__>::mc_Name.m_Text)

namespace NVyr::NException
{
	namespace NSignatureText
	{
		constexpr bool fg_IsIdentifier(char _Char)
		{
			return (_Char >= 'a' && _Char <= 'z') || (_Char >= 'A' && _Char <= 'Z') || (_Char >= '0' && _Char <= '9') || _Char == '_';
		}

		// Nesting depth of the brackets that can hold spaces or separators inside one name or argument.
		struct CDepth
		{
			int m_Angle = 0;
			int m_Other = 0;

			// Counts one character met walking forward or backward.
			constexpr void f_Step(char _Char, bool _bForward)
			{
				char Open = _bForward ? '<' : '>';
				char Close = _bForward ? '>' : '<';
				if (_Char == Open)
					++m_Angle;
				else if (_Char == Close)
				{
					if (m_Angle > 0)
						--m_Angle;
				}
				else if (_Char == (_bForward ? '(' : ')') || _Char == (_bForward ? '[' : ']') || _Char == (_bForward ? '{' : '}'))
					++m_Other;
				else if (_Char == (_bForward ? ')' : '(') || _Char == (_bForward ? ']' : '[') || _Char == (_bForward ? '}' : '{'))
				{
					if (m_Other > 0)
						--m_Other;
				}
			}
			constexpr bool f_IsTop() const { return m_Angle == 0 && m_Other == 0; }
		};

		// Splits "signature [arguments]" into the signature and the argument list inside the brackets.
		struct CParts
		{
			std::string_view m_Head;
			std::string_view m_Arguments;
			bool m_bArgumentsOfGnu = false; // "[with ...]": the head still holds the template's parameter names
		};

		constexpr CParts fg_Split(std::string_view _Signature)
		{
			CParts Parts{_Signature, {}, false};
			if (_Signature.empty() || _Signature.back() != ']')
				return Parts;
			int Depth = 0;
			for (size_t i = _Signature.size(); i-- > 0;)
			{
				if (_Signature[i] == ']')
					++Depth;
				else if (_Signature[i] == '[' && --Depth == 0)
				{
					if (i == 0 || _Signature[i - 1] != ' ')
						return Parts;
					Parts.m_Head = _Signature.substr(0, i - 1);
					Parts.m_Arguments = _Signature.substr(i + 1, _Signature.size() - i - 2);
					if (Parts.m_Arguments.starts_with("with "))
					{
						Parts.m_Arguments.remove_prefix(5);
						Parts.m_bArgumentsOfGnu = true;
					}
					return Parts;
				}
			}
			return Parts;
		}

		// The qualified name inside the head: drops the return type, the parameter list and the qualifiers after it.
		constexpr std::string_view fg_NameOfHead(std::string_view _Head)
		{
			size_t End = _Head.size();
			for (bool bStripped = true; bStripped;)
			{
				bStripped = false;
				while (End > 0 && (_Head[End - 1] == ' ' || _Head[End - 1] == '&'))
				{
					--End;
					bStripped = true;
				}
				for (std::string_view Qualifier : {std::string_view("const"), std::string_view("volatile"), std::string_view("noexcept")})
				{
					if (_Head.substr(0, End).ends_with(Qualifier) && End > Qualifier.size() && _Head[End - Qualifier.size() - 1] == ' ')
					{
						End -= Qualifier.size();
						bStripped = true;
					}
				}
			}
			if (End > 0 && _Head[End - 1] == ')')
			{
				int Depth = 0;
				for (size_t i = End; i-- > 0;)
				{
					if (_Head[i] == ')')
						++Depth;
					else if (_Head[i] == '(' && --Depth == 0)
					{
						End = i;
						break;
					}
				}
			}

			// An operator's symbol would upset the bracket count: start the walk at the keyword.
			size_t WalkFrom = End;
			std::string_view Name = _Head.substr(0, End);
			for (size_t Position = Name.rfind("operator"); Position != std::string_view::npos;
				 Position = Position ? Name.rfind("operator", Position - 1) : std::string_view::npos)
			{
				bool bStartsWord = Position == 0 || !fg_IsIdentifier(Name[Position - 1]);
				bool bEndsWord = Position + 8 == Name.size() || !fg_IsIdentifier(Name[Position + 8]);
				if (bStartsWord && bEndsWord && Name.find("::", Position) == std::string_view::npos)
				{
					WalkFrom = Position;
					break;
				}
			}

			size_t Begin = 0;
			CDepth Depth;
			for (size_t i = WalkFrom; i-- > 0;)
			{
				char Char = _Head[i];
				if (Char == ' ' && Depth.f_IsTop())
				{
					Begin = i + 1;
					break;
				}
				Depth.f_Step(Char, false);
			}
			while (Begin < End && (_Head[Begin] == '*' || _Head[Begin] == '&'))
				++Begin;
			return _Head.substr(Begin, End - Begin);
		}

		// Finds the next entry of an argument list: "name = value" up to the separator at the top level.
		struct CEntry
		{
			std::string_view m_Parameter;
			std::string_view m_Value;
			size_t m_Next = 0;
		};

		constexpr CEntry fg_NextEntry(std::string_view _Arguments, size_t _Position, char _Separator)
		{
			CEntry Entry;
			size_t End = _Arguments.size();
			size_t Equals = std::string_view::npos;
			CDepth Depth;
			for (size_t i = _Position; i < _Arguments.size(); ++i)
			{
				char Char = _Arguments[i];
				if (Depth.f_IsTop())
				{
					if (Char == _Separator)
					{
						End = i;
						break;
					}
					if (Equals == std::string_view::npos && Char == '=' && i > 0 && _Arguments[i - 1] == ' ' && i + 1 < _Arguments.size() && _Arguments[i + 1] == ' ')
						Equals = i;
				}
				Depth.f_Step(Char, true);
			}
			Entry.m_Next = End == _Arguments.size() ? End : End + 1;
			while (Entry.m_Next < _Arguments.size() && _Arguments[Entry.m_Next] == ' ')
				++Entry.m_Next;
			if (Equals == std::string_view::npos)
				return Entry;
			std::string_view Declaration = _Arguments.substr(_Position, Equals - 1 - _Position);
			size_t NameBegin = Declaration.size();
			while (NameBegin > 0 && fg_IsIdentifier(Declaration[NameBegin - 1]))
				--NameBegin;
			Entry.m_Parameter = Declaration.substr(NameBegin);
			Entry.m_Value = _Arguments.substr(Equals + 2, End - Equals - 2);
			// A pack reads "{int, char}": its elements stand in the name without the braces.
			if (Entry.m_Value.size() >= 2 && Entry.m_Value.front() == '{' && Entry.m_Value.back() == '}')
				Entry.m_Value = Entry.m_Value.substr(1, Entry.m_Value.size() - 2);
			return Entry;
		}

		// The argument of a template parameter named in the list; the parameter's own name when it is not there.
		constexpr std::string_view fg_ArgumentOf(std::string_view _Arguments, std::string_view _Parameter)
		{
			for (size_t Position = 0; Position < _Arguments.size();)
			{
				CEntry Entry = fg_NextEntry(_Arguments, Position, ';');
				if (!Entry.m_Parameter.empty() && Entry.m_Parameter == _Parameter)
					return Entry.m_Value;
				if (Entry.m_Next <= Position)
					break;
				Position = Entry.m_Next;
			}
			return _Parameter;
		}

		constexpr size_t fg_Write(char *_pOut, size_t _Length, std::string_view _Text)
		{
			if (_pOut)
			{
				for (size_t i = 0; i < _Text.size(); ++i)
					_pOut[_Length + i] = _Text[i];
			}
			return _Length + _Text.size();
		}
	}

	constexpr size_t fg_FunctionNameFromSignature(std::string_view _Signature, char *_pOut)
	{
		using namespace NSignatureText;
		CParts Parts = fg_Split(_Signature);
		std::string_view Name = fg_NameOfHead(Parts.m_Head);
		size_t Length = 0;
		if (!Parts.m_bArgumentsOfGnu)
			Length = fg_Write(_pOut, Length, Name);
		else
		{
			// Put the arguments in place of the template parameters named inside the class's angle brackets.
			CDepth Depth;
			for (size_t i = 0; i < Name.size();)
			{
				char Char = Name[i];
				if (Depth.m_Angle > 0 && fg_IsIdentifier(Char) && (i == 0 || (Name[i - 1] != ':' && !fg_IsIdentifier(Name[i - 1]))))
				{
					size_t End = i;
					while (End < Name.size() && fg_IsIdentifier(Name[End]))
						++End;
					Length = fg_Write(_pOut, Length, fg_ArgumentOf(Parts.m_Arguments, Name.substr(i, End - i)));
					i = End;
					continue;
				}
				Depth.f_Step(Char, true);
				Length = fg_Write(_pOut, Length, Name.substr(i, 1));
				++i;
			}
		}
		if (_pOut)
			_pOut[Length] = 0;
		return Length;
	}

	constexpr size_t fg_TypeArgumentFromSignature(std::string_view _Signature, char *_pOut)
	{
		using namespace NSignatureText;
		CParts Parts = fg_Split(_Signature);
		std::string_view Type;
		if (!Parts.m_Arguments.empty())
			Type = fg_NextEntry(Parts.m_Arguments, 0, Parts.m_bArgumentsOfGnu ? ';' : ',').m_Value;
		else
		{
			// No trailing list: the argument stands in angle brackets after the function's name.
			size_t Open = _Signature.find('<');
			if (Open != std::string_view::npos)
			{
				int Depth = 0;
				for (size_t i = Open; i < _Signature.size(); ++i)
				{
					if (_Signature[i] == '<')
						++Depth;
					else if (_Signature[i] == '>' && --Depth == 0)
					{
						Type = _Signature.substr(Open + 1, i - Open - 1);
						break;
					}
				}
			}
		}
		size_t Length = fg_Write(_pOut, 0, Type);
		if (_pOut)
			_pOut[Length] = 0;
		return Length;
	}
}
