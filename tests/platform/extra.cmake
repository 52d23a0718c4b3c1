# The desktop pointer's tests press buttons and turn the wheel on a private X
# server through the XTest extension.
pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(test_${_name} PRIVATE PkgConfig::XTEST)
