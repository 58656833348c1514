// Declarations in IEC 61131-3 syntax: TYPE blocks of structures and aliases, PROGRAM blocks
// with VAR blocks, VAR_GLOBAL blocks; (* *) and // comments, { } pragmas skipped.
#include "tools/plcsim/Syntax.h"
#include "tools/plcsim/Bytes.h"

#include <cctype>
#include <stdexcept>

namespace plcsim {
namespace {

struct Token {
    enum class Kind { Ident, Number, String, Punct, End } eKind = Kind::End;
    // For a String token this is the decoded text without its quotes; for End it is empty.
    std::string strText;
    int nLine = 0;
    std::string strComment;   // a comment that follows the token on the same line
};

// The message starts with the line number, as in "12: expected ';', found 'x'".
struct SyntaxError : std::runtime_error {
    SyntaxError(int nLine, const std::string& strReason)
        : std::runtime_error(std::to_string(nLine) + ": " + strReason) {}
};

// The casts matter here and below: the character functions are undefined for negative values,
// which a plain char holding a non-ASCII byte can have.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

class Lexer {
public:
    explicit Lexer(const std::string& strText) : m_str(strText) {}

    // The list always ends with an End token that carries the last line number. Parser relies on
    // it to stop and to name a line when the text breaks off.
    std::vector<Token> Run()
    {
        std::vector<Token> tokens;
        for (;;) {
            // Gets the tokens read so far because a comment found here may belong to the last of
            // them.
            SkipBlanksAndComments(tokens);
            Token token;
            token.nLine = m_nLine;
            if (m_i >= m_str.size()) {
                tokens.push_back(token);
                return tokens;
            }
            char c = m_str[m_i];
            // The first character decides the kind, so INT#5 takes the identifier path and 16#FF
            // the number path, though both end up as Number tokens.
            if (IsIdentStart(c))
                ReadIdentOrTypedLiteral(token);
            else if (IsDigit(c))
                ReadNumber(token);
            else if (c == '\'')
                ReadString(token);
            else
                ReadPunct(token);
            tokens.push_back(token);
        }
    }

private:
    void SkipBlanksAndComments(std::vector<Token>& tokens)
    {
        while (m_i < m_str.size()) {
            char c = m_str[m_i];
            if (c == '\n') {
                ++m_nLine;
                ++m_i;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++m_i;
            } else if (m_str.compare(m_i, 2, "//") == 0) {
                size_t nEnd = m_str.find('\n', m_i);
                if (nEnd == std::string::npos)
                    nEnd = m_str.size();
                AttachComment(tokens, m_str.substr(m_i + 2, nEnd - m_i - 2));
                // Stops on the line break and not behind it, so that the next turn of the loop
                // counts the line.
                m_i = nEnd;
            } else if (m_str.compare(m_i, 2, "(*") == 0) {
                ReadBlockComment(tokens);
            } else if (c == '{') {
                int nLine = m_nLine;
                size_t nEnd = m_str.find('}', m_i);
                if (nEnd == std::string::npos)
                    throw SyntaxError(nLine, "pragma '{' not closed");
                CountLines(m_i, nEnd);
                m_i = nEnd + 1;
            } else {
                return;
            }
        }
    }

    // Comments nest: in "(* a (* b *) c *)" the depth goes 1, 2, 1, 0 and only the last marker
    // ends it. Entered with m_i on the opening marker, which the first turn of the loop counts.
    void ReadBlockComment(std::vector<Token>& tokens)
    {
        int nLine = m_nLine;
        size_t nStart = m_i + 2;
        int nDepth = 0;
        while (m_i < m_str.size()) {
            if (m_str.compare(m_i, 2, "(*") == 0) {
                ++nDepth;
                m_i += 2;
            } else if (m_str.compare(m_i, 2, "*)") == 0) {
                m_i += 2;
                if (--nDepth == 0) {
                    // Only a comment that starts and ends on one line can describe a declaration;
                    // a longer one is skipped. The text is cut without its markers, m_i already
                    // being behind the closing one.
                    if (m_nLine == nLine)
                        AttachComment(tokens, m_str.substr(nStart, m_i - 2 - nStart));
                    return;
                }
            } else {
                m_nLine += m_str[m_i] == '\n';
                ++m_i;
            }
        }
        // Names the line where the comment was opened, since the end of the text would not help to
        // find it.
        throw SyntaxError(nLine, "comment '(*' not closed");
    }

    // A comment on the line of the token before it describes that token's declaration.
    void AttachComment(std::vector<Token>& tokens, const std::string& strText)
    {
        // A comment on a line of its own, or before the first token, describes nothing and is
        // dropped.
        if (tokens.empty() || tokens.back().nLine != m_nLine)
            return;
        size_t nFirst = strText.find_first_not_of(" \t");
        size_t nLast = strText.find_last_not_of(" \t\r");
        if (nFirst == std::string::npos)
            return;
        // Several comments after the same token are joined with a space.
        std::string& strComment = tokens.back().strComment;
        strComment += (strComment.empty() ? "" : " ") + strText.substr(nFirst, nLast - nFirst + 1);
    }

    void CountLines(size_t nFrom, size_t nTo)
    {
        for (size_t i = nFrom; i < nTo; ++i)
            m_nLine += m_str[i] == '\n';
    }

    void ReadIdentOrTypedLiteral(Token& token)
    {
        size_t nStart = m_i;
        while (m_i < m_str.size() && IsIdentChar(m_str[m_i]))
            ++m_i;
        token.eKind = Token::Kind::Ident;
        // A '#' after a word makes it a typed literal, and a sign after the '#' belongs to it:
        // INT#-5 becomes one Number token with its type still in the text.
        if (m_i < m_str.size() && m_str[m_i] == '#') {
            ++m_i;
            if (m_i < m_str.size() && (m_str[m_i] == '-' || m_str[m_i] == '+'))
                ++m_i;
            ReadNumberBody();
            token.eKind = Token::Kind::Number;
        }
        token.strText = m_str.substr(nStart, m_i - nStart);
    }

    void ReadNumber(Token& token)
    {
        size_t nStart = m_i;
        ReadNumberBody();
        token.eKind = Token::Kind::Number;
        token.strText = m_str.substr(nStart, m_i - nStart);
    }

    // Digits, a base (16#FF), a fraction and an exponent; the value is checked when it is used.
    void ReadNumberBody()
    {
        auto more = [&](size_t i) { return i < m_str.size(); };
        bool bBased = false; // 16#1E is a digit, not an exponent
        // Letters and underscores are taken as well, which covers hex digits and 1_000.
        while (more(m_i) && (IsIdentChar(m_str[m_i]) || m_str[m_i] == '#')) {
            char c = m_str[m_i++];
            bBased = bBased || c == '#';
            // For 1.5e-3 the sign after the e is part of the number. After a base it is not: in
            // 16#1E the E is a digit, and a following '-' is left alone.
            bool bExponent = (c == 'e' || c == 'E') && !bBased;
            if (bExponent && more(m_i) && (m_str[m_i] == '-' || m_str[m_i] == '+'))
                ++m_i;
            // A point is taken only if a digit follows it. In the array bounds 1..5 the number
            // therefore ends at 1 and ReadPunct gets the "..".
            if (more(m_i + 1) && m_str[m_i] == '.' && IsDigit(m_str[m_i + 1]))
                ++m_i;
        }
    }

    void ReadString(Token& token)
    {
        size_t nStart = ++m_i;
        // A '$' takes the next character with it, so the quote in 'it$'s' does not end the string.
        // This can step beyond the end of the text, which is why the check below uses >= before
        // looking at the character.
        while (m_i < m_str.size() && m_str[m_i] != '\'' && m_str[m_i] != '\n')
            m_i += m_str[m_i] == '$' ? 2 : 1;
        if (m_i >= m_str.size() || m_str[m_i] != '\'')
            throw SyntaxError(token.nLine, "string not closed on its line");
        std::string strError;
        if (!DecodeStringEscapes(m_str.substr(nStart, m_i - nStart), token.strText, strError))
            throw SyntaxError(token.nLine, strError);
        ++m_i;
        token.eKind = Token::Kind::String;
    }

    void ReadPunct(Token& token)
    {
        // The first match wins, so longer marks must stand before their own beginnings: with ":"
        // ahead of ":=", the "=" would be left over and rejected.
        static const char* const s_aPuncts[] = {":=", "..", ":", ";", ",", "(", ")", "[", "]",
                                                 ".", "-", "+", "%"};
        for (const char* psz : s_aPuncts) {
            if (m_str.compare(m_i, std::char_traits<char>::length(psz), psz) == 0) {
                token.eKind = Token::Kind::Punct;
                token.strText = psz;
                m_i += token.strText.size();
                return;
            }
        }
        throw SyntaxError(m_nLine, std::string("unexpected character '") + m_str[m_i] + "'");
    }

    // A reference, so the text must outlive the Lexer.
    const std::string& m_str;
    size_t m_i = 0;
    int m_nLine = 1;
};

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    void Run(Syntax& syntax)
    {
        // Blocks may come in any order and more than once. Each VAR_GLOBAL adds a block of its
        // own, all with the prefix GVL.
        while (Peek().eKind != Token::Kind::End) {
            if (AcceptWord("TYPE"))
                ReadTypeBlock(syntax);
            else if (AcceptWord("PROGRAM"))
                ReadProgram(syntax);
            else if (AcceptWord("VAR_GLOBAL"))
                ReadVariableBlock(syntax.blocks.emplace_back(VariableBlock{"GVL", {}}));
            else if (IsWord("FUNCTION_BLOCK") || IsWord("FUNCTION"))
                throw SyntaxError(Peek().nLine, "function blocks and functions are not supported");
            else
                throw SyntaxError(Peek().nLine, "expected TYPE, PROGRAM or VAR_GLOBAL, found " +
                                                    Describe(Peek()));
        }
    }

private:
    void ReadTypeBlock(Syntax& syntax)
    {
        // One TYPE block may declare several types, each a structure or an alias.
        while (!AcceptWord("END_TYPE")) {
            TypeDeclaration decl;
            decl.nLine = Peek().nLine;
            decl.strName = ExpectIdent("a type name");
            ExpectPunct(":");
            if (AcceptWord("STRUCT")) {
                decl.bStruct = true;
                // A missing END_STRUCT cannot loop forever: at the End token ReadDeclarations
                // finds no name and throws. The other loops that wait for an END word stop in the
                // same way.
                while (!AcceptWord("END_STRUCT"))
                    ReadDeclarations(decl.members);
                if (decl.members.empty())
                    throw SyntaxError(decl.nLine, "structure " + decl.strName + " has no members");
                AcceptPunct(";");
            } else {
                if (IsPunct("("))
                    throw SyntaxError(Peek().nLine, "enumerations are not supported");
                decl.alias.nLine = decl.nLine;
                decl.alias.strName = decl.strName;
                decl.alias.type = ReadTypeSpec();
                if (AcceptPunct(":="))
                    decl.alias.init = ReadInitializer();
                ExpectPunct(";");
            }
            syntax.types.push_back(std::move(decl));
        }
    }

    void ReadProgram(Syntax& syntax)
    {
        // All VAR blocks of a program collect in this one block. The reference stays valid because
        // nothing is added to syntax.blocks until the program has been read.
        VariableBlock& block = syntax.blocks.emplace_back();
        block.strPrefix = ExpectIdent("a program name");
        while (!AcceptWord("END_PROGRAM")) {
            if (!AcceptWord("VAR") && !AcceptWord("VAR_INPUT") && !AcceptWord("VAR_OUTPUT"))
                throw SyntaxError(Peek().nLine, "expected VAR or END_PROGRAM, found " +
                                                    Describe(Peek()));
            ReadVariableBlock(block);
        }
    }

    void ReadVariableBlock(VariableBlock& block)
    {
        // These qualifiers are accepted in any order and number but leave no trace in the block.
        while (AcceptWord("CONSTANT") || AcceptWord("RETAIN") || AcceptWord("PERSISTENT")) {
        }
        while (!AcceptWord("END_VAR"))
            ReadDeclarations(block.variables);
    }

    // name {, name} : type [:= initial value] ;
    void ReadDeclarations(std::vector<Declaration>& out)
    {
        // The names come before their type, so they are held back with their lines until the rest
        // is read. "a, b : INT := 3;" gives two declarations with the same type, value and
        // comment.
        std::vector<std::pair<std::string, int>> names;
        do {
            int nLine = Peek().nLine;
            names.emplace_back(ExpectIdent("a name"), nLine);
        } while (AcceptPunct(","));
        if (IsWord("AT"))
            throw SyntaxError(Peek().nLine, "AT addresses are not supported");
        ExpectPunct(":");
        TypeSpec type = ReadTypeSpec();
        std::optional<Initializer> init;
        if (AcceptPunct(":="))
            init = ReadInitializer();
        // The comment is taken from the semicolon, so only one written after it on the same line
        // describes the variable. Lexer has finished by now and the comment is already attached.
        const Token& semicolon = ExpectPunct(";");
        for (auto& [strName, nLine] : names)
            out.push_back(Declaration{strName, type, init, semicolon.strComment, nLine});
    }

    TypeSpec ReadTypeSpec()
    {
        Nesting nesting(*this);
        TypeSpec typeSpec;
        typeSpec.nLine = Peek().nLine;
        if (AcceptWord("ARRAY")) {
            typeSpec.eKind = TypeSpec::Kind::Array;
            ExpectPunct("[");
            do {
                int64_t nLower = ReadSignedInteger();
                ExpectPunct("..");
                int64_t nUpper = ReadSignedInteger();
                if (nUpper < nLower)
                    throw SyntaxError(typeSpec.nLine, "array bounds " + std::to_string(nLower) + ".." +
                                                      std::to_string(nUpper) + " are reversed");
                // Both bounds must fit in 32 bits and a dimension may have at most 16777216
                // elements, so the casts below are exact.
                if (nLower < INT32_MIN || nUpper > INT32_MAX || nUpper - nLower >= (1 << 24))
                    throw SyntaxError(typeSpec.nLine, "array bounds out of range");
                // A dimension is kept as its lower bound and its element count: [-2..3] becomes -2
                // and 6.
                typeSpec.dims.push_back({static_cast<int32_t>(nLower),
                                     static_cast<uint32_t>(nUpper - nLower + 1)});
            } while (AcceptPunct(","));
            ExpectPunct("]");
            if (!AcceptWord("OF"))
                throw SyntaxError(Peek().nLine, "expected OF after the array bounds");
            typeSpec.element = std::make_shared<TypeSpec>(ReadTypeSpec());
        } else if (AcceptWord("STRING")) {
            typeSpec.eKind = TypeSpec::Kind::String;
            // Either kind of bracket may hold the length, but it must be closed by its own
            // partner. Without one dwLength keeps its default.
            const char* pszClose = AcceptPunct("(") ? ")" : AcceptPunct("[") ? "]" : nullptr;
            if (pszClose) {
                int64_t nLength = ReadSignedInteger();
                if (nLength < 1 || nLength > 65535)
                    throw SyntaxError(typeSpec.nLine, "string length " + std::to_string(nLength) +
                                                      " out of range 1..65535");
                typeSpec.dwLength = static_cast<uint32_t>(nLength);
                ExpectPunct(pszClose);
            }
        } else {
            typeSpec.strName = ExpectIdent("a type");
        }
        return typeSpec;
    }

    Initializer ReadInitializer()
    {
        Nesting nesting(*this);
        Initializer init;
        init.nLine = Peek().nLine;
        if (AcceptPunct("[")) {
            init.eKind = Initializer::Kind::Array;
            // At least one item is required, so "[]" is an error.
            do
                init.items.push_back(ReadArrayItem());
            while (AcceptPunct(","));
            ExpectPunct("]");
        } else if (AcceptPunct("(")) {
            init.eKind = Initializer::Kind::Struct;
            do {
                std::string strMember = ExpectIdent("a member name");
                ExpectPunct(":=");
                init.fields.push_back({strMember, ReadInitializer()});
            } while (AcceptPunct(","));
            ExpectPunct(")");
        } else {
            init.value = ReadLiteral();
        }
        return init;
    }

    // value, or n(value): n copies of it
    Initializer::Item ReadArrayItem()
    {
        // It takes a second token of look-ahead to tell the repeat count in 3(0) from the plain
        // value 3. Items are kept as count and value, not spread out: [1, 3(0)] gives two items
        // that stand for four values.
        if (Peek().eKind == Token::Kind::Number && PeekAt(1).eKind == Token::Kind::Punct &&
            PeekAt(1).strText == "(") {
            int nLine = Peek().nLine;
            int64_t nCount = ReadSignedInteger();
            if (nCount < 1 || nCount > (1 << 24))
                throw SyntaxError(nLine, "repeat count " + std::to_string(nCount) + " out of range");
            ExpectPunct("(");
            Initializer init = ReadInitializer();
            ExpectPunct(")");
            return {static_cast<uint32_t>(nCount), std::move(init)};
        }
        return {1, ReadInitializer()};
    }

    Literal ReadLiteral()
    {
        std::string strSign;
        // The sign is a token of its own and is put back in front of the number's text, so "- 5"
        // gives "-5". A sign before a string, TRUE or FALSE is an error.
        if (IsPunct("-") || IsPunct("+"))
            strSign = Next().strText;
        const Token& token = Next();
        if (token.eKind == Token::Kind::String && strSign.empty())
            return Literal{token.strText, true};
        if (token.eKind == Token::Kind::Number ||
            (token.eKind == Token::Kind::Ident && strSign.empty() &&
             (SameNoCase(token.strText, "TRUE") || SameNoCase(token.strText, "FALSE"))))
            return Literal{strSign + token.strText, false};
        throw SyntaxError(token.nLine, "expected a value, found " + Describe(token));
    }

    int64_t ReadSignedInteger()
    {
        bool bNegative = AcceptPunct("-");
        const Token& token = Next();
        std::string strDigits = token.strText;
        bool bDigits = token.eKind == Token::Kind::Number && !strDigits.empty();
        for (char c : strDigits)
            bDigits = bDigits && IsDigit(c);
        // Plain decimal digits only, so 16#FF and 1_000 are refused. The limit of 12 digits keeps
        // stoll from throwing an out-of-range error, which ParseSyntax does not catch.
        if (!bDigits || strDigits.size() > 12)
            throw SyntaxError(token.nLine, "expected an integer, found " + Describe(token));
        int64_t n = std::stoll(strDigits);
        return bNegative ? -n : n;
    }

    const Token& Peek() const { return m_tokens[m_i]; }
    // Clamped to the End token, so looking ahead near the end of the text stays within the list.
    const Token& PeekAt(size_t n) const { return m_tokens[std::min(m_i + n, m_tokens.size() - 1)]; }
    // Never moves past End, which keeps Peek valid however often this is called.
    const Token& Next()
    {
        const Token& token = m_tokens[m_i];
        if (token.eKind != Token::Kind::End)
            ++m_i;
        return token;
    }
    bool IsWord(const char* psz) const
    {
        return Peek().eKind == Token::Kind::Ident && SameNoCase(Peek().strText, psz);
    }
    bool IsPunct(const char* psz) const
    {
        return Peek().eKind == Token::Kind::Punct && Peek().strText == psz;
    }
    // Consumes the token only if it matches; otherwise nothing moves and the caller can try the
    // next word.
    bool AcceptWord(const char* psz) { return IsWord(psz) && (Next(), true); }
    bool AcceptPunct(const char* psz) { return IsPunct(psz) && (Next(), true); }
    const Token& ExpectPunct(const char* psz)
    {
        if (!IsPunct(psz))
            throw SyntaxError(Peek().nLine, std::string("expected '") + psz + "', found " +
                                                Describe(Peek()));
        return Next();
    }
    // Keywords are ordinary Ident tokens and pass as names. After a forgotten END_VAR, for
    // example, END_PROGRAM is read as a variable and the error reports a missing ':'.
    std::string ExpectIdent(const char* pszWhat)
    {
        if (Peek().eKind != Token::Kind::Ident)
            throw SyntaxError(Peek().nLine, std::string("expected ") + pszWhat + ", found " +
                                                Describe(Peek()));
        return Next().strText;
    }
    static std::string Describe(const Token& token)
    {
        return token.eKind == Token::Kind::End ? "the end of the text" : "'" + token.strText + "'";
    }

    // Bounds the recursion of nested arrays and initial values, so no text can exhaust the stack.
    struct Nesting {
        explicit Nesting(Parser& parser) : m_parser(parser)
        {
            // When this throws, the destructor does not run and the count stays one too high,
            // which does not matter because the exception ends the whole parse.
            if (++m_parser.m_nDepth > kMaxNesting)
                throw SyntaxError(parser.Peek().nLine, "nested too deeply");
        }
        ~Nesting() { --m_parser.m_nDepth; }
        Parser& m_parser;
    };
    // Counts the ReadTypeSpec and ReadInitializer calls in progress, the innermost value included:
    // 63 brackets around a number pass, 64 do not.
    static constexpr int kMaxNesting = 64;

    std::vector<Token> m_tokens;
    size_t m_i = 0;
    int m_nDepth = 0;
};

} // namespace

// Adds to what syntax already holds. On false, declarations read before the error may remain in
// it, so it should be used only after true.
bool ParseSyntax(const std::string& strText, Syntax& syntax, std::string& strError)
{
    try {
        // The whole text is split into tokens before parsing starts, so an unclosed string near
        // the end is reported ahead of a grammar error near the top.
        Parser(Lexer(strText).Run()).Run(syntax);
        return true;
    } catch (const SyntaxError& e) {
        strError = e.what();
        return false;
    }
}

} // namespace plcsim
