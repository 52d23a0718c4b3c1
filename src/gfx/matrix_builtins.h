// The matrix built-ins of the scripts (matrix_get, matrix_set, the builders,
// matrix_multiply, matrix_inverse, matrix_transform_vertex) and their own
// 51-entry matrix stack. Matrix values are arrays of 16 numbers in row-major
// element order.
#pragma once

// Registers the matrix built-ins with the built-in function table and sets
// entry 0 of the matrix stack to the identity.
void Matrix_RegisterBuiltins();
