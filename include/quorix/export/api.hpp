// Marks the entries that the shared library exports. Everything else in the library
// is hidden, so its interface is exactly the set of entries marked here.
#ifndef QUORIX_EXPORT_API_HPP
#define QUORIX_EXPORT_API_HPP

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(QUORIX_BUILDING_LIBRARY)
#define QUORIX_API __declspec(dllexport)
#else
#define QUORIX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QUORIX_API __attribute__((visibility("default")))
#else
#define QUORIX_API
#endif

#endif
