// Classes whose every method answers E_NOTIMPL, so that a stand-in object
// overrides only what it serves.  IUnknown stays abstract.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <comadmin.h>

// Stays abstract because QueryInterface, AddRef and Release are not defined here. A concrete
// catalog wraps it in ComObject, which supplies the three, and then overrides what it serves, as
// Catalog does with GetCollection alone. The `override` on each method makes the build fail if a
// signature drifts from the one in comadmin.h.
class StubICOMAdminCatalog : public ICOMAdminCatalog {
public:
    // Succeeds with a count of 0, which by the IDispatch contract means that no type information
    // is offered. That agrees with GetTypeInfo failing below, and a null pointer is tolerated.
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // With this and Invoke both refusing, late-bound callers such as scripts cannot resolve or
    // call a method by name. Callers have to go through the vtable, even though ComObject answers
    // a query for IDispatch.
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    // The stub leaves the out pointer as it was, so a caller must test the HRESULT before it
    // touches the result. The same holds for the other stubs that take out parameters.
    STDMETHOD(GetCollection)(BSTR bstrCollName, IDispatch **ppCatalogCollection) override { return E_NOTIMPL; }
    STDMETHOD(Connect)(BSTR bstrCatalogServerName, IDispatch **ppCatalogCollection) override { return E_NOTIMPL; }
    STDMETHOD(get_MajorVersion)(LONG *plMajorVersion) override { return E_NOTIMPL; }
    STDMETHOD(get_MinorVersion)(LONG *plMinorVersion) override { return E_NOTIMPL; }
    STDMETHOD(GetCollectionByQuery)(BSTR bstrCollName, SAFEARRAY **ppsaVarQuery, IDispatch **ppCatalogCollection) override { return E_NOTIMPL; }
    STDMETHOD(ImportComponent)(BSTR bstrApplIDOrName, BSTR bstrCLSIDOrProgID) override { return E_NOTIMPL; }
    STDMETHOD(InstallComponent)(BSTR bstrApplIDOrName, BSTR bstrDLL, BSTR bstrTLB, BSTR bstrPSDLL) override { return E_NOTIMPL; }
    STDMETHOD(ShutdownApplication)(BSTR bstrApplIDOrName) override { return E_NOTIMPL; }
    STDMETHOD(ExportApplication)(BSTR bstrApplIDOrName, BSTR bstrApplicationFile, LONG lOptions) override { return E_NOTIMPL; }
    STDMETHOD(InstallApplication)(BSTR bstrApplicationFile, BSTR bstrDestinationDirectory, LONG lOptions, BSTR bstrUserId, BSTR bstrPassword, BSTR bstrRSN) override { return E_NOTIMPL; }
    STDMETHOD(StopRouter)() override { return E_NOTIMPL; }
    STDMETHOD(RefreshRouter)() override { return E_NOTIMPL; }
    STDMETHOD(StartRouter)() override { return E_NOTIMPL; }
    // The reserved slots are pure virtual in the interface like the rest. Without a body for both
    // of them no derived catalog could be instantiated.
    STDMETHOD(Reserved1)() override { return E_NOTIMPL; }
    STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
    STDMETHOD(InstallMultipleComponents)(BSTR bstrApplIDOrName, SAFEARRAY **ppsaVarFileNames, SAFEARRAY **ppsaVarCLSIDs) override { return E_NOTIMPL; }
    STDMETHOD(GetMultipleComponentsInfo)(BSTR bstrApplIdOrName, SAFEARRAY **ppsaVarFileNames, SAFEARRAY **ppsaVarCLSIDs, SAFEARRAY **ppsaVarClassNames, SAFEARRAY **ppsaVarFileFlags, SAFEARRAY **ppsaVarComponentFlags) override { return E_NOTIMPL; }
    STDMETHOD(RefreshComponents)() override { return E_NOTIMPL; }
    STDMETHOD(BackupREGDB)(BSTR bstrBackupFilePath) override { return E_NOTIMPL; }
    STDMETHOD(RestoreREGDB)(BSTR bstrBackupFilePath) override { return E_NOTIMPL; }
    STDMETHOD(QueryApplicationFile)(BSTR bstrApplicationFile, BSTR *pbstrApplicationName, BSTR *pbstrApplicationDescription, VARIANT_BOOL *pbHasUsers, VARIANT_BOOL *pbIsProxy, SAFEARRAY **ppsaVarFileNames) override { return E_NOTIMPL; }
    STDMETHOD(StartApplication)(BSTR bstrApplIdOrName) override { return E_NOTIMPL; }
    STDMETHOD(ServiceCheck)(LONG lService, LONG *plStatus) override { return E_NOTIMPL; }
    STDMETHOD(InstallMultipleEventClasses)(BSTR bstrApplIdOrName, SAFEARRAY **ppsaVarFileNames, SAFEARRAY **ppsaVarCLSIDS) override { return E_NOTIMPL; }
    STDMETHOD(InstallEventClass)(BSTR bstrApplIdOrName, BSTR bstrDLL, BSTR bstrTLB, BSTR bstrPSDLL) override { return E_NOTIMPL; }
    STDMETHOD(GetEventClassesForIID)(BSTR bstrIID, SAFEARRAY **ppsaVarCLSIDs, SAFEARRAY **ppsaVarProgIDs, SAFEARRAY **ppsaVarDescriptions) override { return E_NOTIMPL; }
};

// Base for a collection that is used by index. Applications overrides Populate, get_Count,
// get_Item, Remove and SaveChanges, and calls to the remaining methods end here with E_NOTIMPL.
class StubICatalogCollection : public ICatalogCollection {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    // No enumerator is offered, so a For Each loop over a collection fails. Items are reached by
    // counting from 0 to get_Count - 1 and calling get_Item.
    STDMETHOD(get__NewEnum)(IUnknown **ppEnumVariant) override { return E_NOTIMPL; }
    STDMETHOD(get_Item)(LONG lIndex, IDispatch **ppCatalogObject) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(LONG *plObjectCount) override { return E_NOTIMPL; }
    STDMETHOD(Remove)(LONG lIndex) override { return E_NOTIMPL; }
    // Applications does not override this, so its list can shrink through the interface but not
    // grow. New names have to be put in the registry value before Populate.
    STDMETHOD(Add)(IDispatch **ppCatalogObject) override { return E_NOTIMPL; }
    STDMETHOD(Populate)() override { return E_NOTIMPL; }
    STDMETHOD(SaveChanges)(LONG *pcChanges) override { return E_NOTIMPL; }
    STDMETHOD(GetCollection)(BSTR bstrCollName, VARIANT varObjectKey, IDispatch **ppCatalogCollection) override { return E_NOTIMPL; }
    STDMETHOD(get_Name)(VARIANT *pVarNamel) override { return E_NOTIMPL; }
    STDMETHOD(get_AddEnabled)(VARIANT_BOOL *pVarBool) override { return E_NOTIMPL; }
    // A caller that asks first gets a failure code and no VARIANT_BOOL, even from a collection
    // that does serve Remove.
    STDMETHOD(get_RemoveEnabled)(VARIANT_BOOL *pVarBool) override { return E_NOTIMPL; }
    STDMETHOD(GetUtilInterface)(IDispatch **ppIDispatch) override { return E_NOTIMPL; }
    STDMETHOD(get_DataStoreMajorVersion)(LONG *plMajorVersion) override { return E_NOTIMPL; }
    STDMETHOD(get_DataStoreMinorVersion)(LONG *plMinorVersionl) override { return E_NOTIMPL; }
    // Neither this nor PopulateByQuery fills a collection. A derived class that overrides Populate
    // alone always loads its whole list.
    STDMETHOD(PopulateByKey)(SAFEARRAY *psaKeys) override { return E_NOTIMPL; }
    STDMETHOD(PopulateByQuery)(BSTR bstrQueryString, LONG lQueryType) override { return E_NOTIMPL; }
};

// Base for one item of a collection. CatalogObject overrides get_Name and get_Key, so an item can
// be identified but its other properties can be neither read nor changed.
class StubICatalogObject : public ICatalogObject {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    // The VARIANT is not even initialised on this path. A caller that clears it afterwards must
    // have called VariantInit on it beforehand.
    STDMETHOD(get_Value)(BSTR bstrPropName, VARIANT *pvarRetVal) override { return E_NOTIMPL; }
    STDMETHOD(put_Value)(BSTR bstrPropName, VARIANT val) override { return E_NOTIMPL; }
    STDMETHOD(get_Key)(VARIANT *pvarRetVal) override { return E_NOTIMPL; }
    STDMETHOD(get_Name)(VARIANT *pvarRetVal) override { return E_NOTIMPL; }
    STDMETHOD(IsPropertyReadOnly)(BSTR bstrPropName, VARIANT_BOOL *pbRetVal) override { return E_NOTIMPL; }
    STDMETHOD(get_Valid)(VARIANT_BOOL *pbRetVal) override { return E_NOTIMPL; }
    STDMETHOD(IsPropertyWriteOnly)(BSTR bstrPropName, VARIANT_BOOL *pbRetVal) override { return E_NOTIMPL; }
};

