// The closed ball that range and k-nearest queries search.
#ifndef TESSARY_SOLIDS_SPHERE_HPP
#define TESSARY_SOLIDS_SPHERE_HPP

namespace Tessary {
namespace Solids {

template <class P>
class Sphere {
public:
    Sphere() = default;
    // squared_radius is radius * radius in single precision; the queries read only it.
    Sphere(const P& c, float r) : center(c), radius(r), squared_radius(r * r) {}

    P center{};
    float radius = 0.0f;          // kept for the caller; no query reads it
    float squared_radius = 0.0f;  // what every test compares against
};

}  // namespace Solids
}  // namespace Tessary

#endif
