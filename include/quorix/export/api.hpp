// Marks the entries that the shared library exports. Everything else in the library
// is hidden, so its interface is exactly the set of entries marked here.
//
// QUORIX_API marks the exported classes (their out-of-line members are the entries).
// QUORIX_INSTANCE_API marks each explicit instantiation of an exported member
// template: on ELF an instantiation over hidden template arguments (the point types
// are declared without an attribute) would otherwise stay hidden with some compilers;
// on Windows the class's dllexport already covers the members of its instantiations.
#ifndef QUORIX_EXPORT_API_HPP
#define QUORIX_EXPORT_API_HPP

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(QUORIX_BUILDING_LIBRARY)
#define QUORIX_API __declspec(dllexport)
#else
#define QUORIX_API __declspec(dllimport)
#endif
#define QUORIX_INSTANCE_API
#elif defined(__GNUC__) || defined(__clang__)
#define QUORIX_API __attribute__((visibility("default")))
#define QUORIX_INSTANCE_API __attribute__((visibility("default")))
#else
#define QUORIX_API
#define QUORIX_INSTANCE_API
#endif

#endif
