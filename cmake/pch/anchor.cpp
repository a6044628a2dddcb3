// The one source of the precompiled-header holders ward_pch and ward_test_pch (cmake/ward.cmake): compiling it
// builds their precompiled headers, which the libraries and the tests then reuse.
