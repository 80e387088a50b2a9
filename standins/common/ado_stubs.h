// Classes whose every method answers E_NOTIMPL, so that a stand-in object
// overrides only what it serves.  IUnknown stays abstract.
#pragma once

#include "tool/sql/ado_interfaces.h"

using namespace Ado;

// Base for a fake ADO connection. It has no data members and no reference count, so a concrete
// subclass brings its own AddRef, Release and QueryInterface together with whatever state it
// needs. The override keyword on each method ties it to a virtual of Ado::Connection, so a
// signature that drifts from the interface fails to compile. The vtable order comes from the
// interface, so reordering the methods here does not alter the binary layout.
class StubConnection : public Ado::Connection {
public:
    // The one method that succeeds here. A count of 0 is how an IDispatch object says it carries
    // no type information, which agrees with GetTypeInfo failing below. The null check means a
    // caller passing no pointer still gets S_OK.
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Because names cannot be turned into DISPIDs and Invoke fails as well, late-bound callers
    // such as scripts get nothing from this object. Only direct vtable calls reach a method that a
    // subclass overrides.
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    // E_NOTIMPL is 0x80004001, which has the top bit set, so FAILED() is true for it. The output
    // pointer is not written, so a caller must test the result before using it. The unqualified
    // type name resolves through the using directive above, since deriving from a class in Ado
    // does not open that namespace to lookup.
    STDMETHOD(get_Properties)(Properties **ppvObject) override { return E_NOTIMPL; }
    // A subclass that serves this returns a string allocated with SysAllocString, because under
    // COM rules the caller frees an output BSTR with SysFreeString. An input BSTR, as in the
    // setter below, stays the caller's and must be copied if it is to be kept.
    STDMETHOD(get_ConnectionString)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(put_ConnectionString)(BSTR bstr) override { return E_NOTIMPL; }
    STDMETHOD(get_CommandTimeout)(LONG *plTimeout) override { return E_NOTIMPL; }
    STDMETHOD(put_CommandTimeout)(LONG lTimeout) override { return E_NOTIMPL; }
    STDMETHOD(get_ConnectionTimeout)(LONG *plTimeout) override { return E_NOTIMPL; }
    STDMETHOD(put_ConnectionTimeout)(LONG lTimeout) override { return E_NOTIMPL; }
    STDMETHOD(get_Version)(BSTR *pbstr) override { return E_NOTIMPL; }
    // Closing fails too, even though nothing was ever opened. A subclass used with code that
    // checks the result of its cleanup has to override this along with Open.
    STDMETHOD(Close)(void) override { return E_NOTIMPL; }
    // This is where a connection hands out a recordset, so a subclass typically returns its
    // StubRecordset descendant here. The returned pointer must carry a reference for the caller,
    // who will release it. As it stands, neither RecordsAffected nor ppiRset is touched.
    STDMETHOD(Execute)(BSTR CommandText, VARIANT *RecordsAffected, long Options, Recordset **ppiRset) override { return E_NOTIMPL; }
    // The three transaction calls fail independently of each other. A subclass that lets
    // BeginTrans succeed needs CommitTrans and RollbackTrans as well, or the caller can start a
    // transaction that it cannot end.
    STDMETHOD(BeginTrans)(long *TransactionLevel) override { return E_NOTIMPL; }
    STDMETHOD(CommitTrans)(void) override { return E_NOTIMPL; }
    STDMETHOD(RollbackTrans)(void) override { return E_NOTIMPL; }
    STDMETHOD(Open)(BSTR ConnectionString, BSTR UserID, BSTR Password, long Options) override { return E_NOTIMPL; }
    // The way from a failed call to its error details. Unless this is overridden to return an
    // Errors object, a caller has only the HRESULT to report.
    STDMETHOD(get_Errors)(Errors **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(get_DefaultDatabase)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(put_DefaultDatabase)(BSTR bstr) override { return E_NOTIMPL; }
    STDMETHOD(get_IsolationLevel)(LONG *Level) override { return E_NOTIMPL; }
    STDMETHOD(put_IsolationLevel)(LONG Level) override { return E_NOTIMPL; }
    STDMETHOD(get_Attributes)(long *plAttr) override { return E_NOTIMPL; }
    STDMETHOD(put_Attributes)(long lAttr) override { return E_NOTIMPL; }
    STDMETHOD(get_CursorLocation)(LONG *plCursorLoc) override { return E_NOTIMPL; }
    STDMETHOD(put_CursorLocation)(LONG lCursorLoc) override { return E_NOTIMPL; }
    STDMETHOD(get_Mode)(LONG *plMode) override { return E_NOTIMPL; }
    STDMETHOD(put_Mode)(LONG lMode) override { return E_NOTIMPL; }
    STDMETHOD(get_Provider)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(put_Provider)(BSTR Provider) override { return E_NOTIMPL; }
    // A failure here does not mean "closed". The output is left alone, so a caller that preset its
    // variable to 0 and ignores the HRESULT still sees 0, while one that left it unset reads
    // garbage.
    STDMETHOD(get_State)(LONG *plObjState) override { return E_NOTIMPL; }
    STDMETHOD(OpenSchema)(LONG Schema, VARIANT Restrictions, VARIANT SchemaID, Recordset **pprset) override { return E_NOTIMPL; }
    STDMETHOD(Cancel)(void) override { return E_NOTIMPL; }
};

// Base for a fake result set. To be read row by row, a subclass usually needs at least get_EOF,
// MoveNext and either get_Fields or get_Collect, since none of these falls back on another:
// overriding get_Fields does not make get_Collect work.
class StubRecordset : public Ado::Recordset {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Properties)(Properties **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(get_AbsolutePosition)(LongPtr *pl) override { return E_NOTIMPL; }
    STDMETHOD(put_AbsolutePosition)(LongPtr Position) override { return E_NOTIMPL; }
    // The putref_ form takes an interface pointer and the put_ form a VARIANT, and they are
    // separate vtable slots, so overriding one leaves the other failing. An override that stores
    // the pointer must AddRef it.
    STDMETHOD(putref_ActiveConnection)(IDispatch *pconn) override { return E_NOTIMPL; }
    STDMETHOD(put_ActiveConnection)(VARIANT vConn) override { return E_NOTIMPL; }
    STDMETHOD(get_ActiveConnection)(VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(get_BOF)(VARIANT_BOOL *pb) override { return E_NOTIMPL; }
    STDMETHOD(get_Bookmark)(VARIANT *pvBookmark) override { return E_NOTIMPL; }
    STDMETHOD(put_Bookmark)(VARIANT vBookmark) override { return E_NOTIMPL; }
    STDMETHOD(get_CacheSize)(long *pl) override { return E_NOTIMPL; }
    STDMETHOD(put_CacheSize)(long CacheSize) override { return E_NOTIMPL; }
    STDMETHOD(get_CursorType)(LONG *plCursorType) override { return E_NOTIMPL; }
    STDMETHOD(put_CursorType)(LONG lCursorType) override { return E_NOTIMPL; }
    // An override has to write VARIANT_TRUE, which is -1, or VARIANT_FALSE, which is 0, because a
    // plain 1 fails a comparison with VARIANT_TRUE. It also has to agree with MoveNext: for one
    // row, it gives 0 at first and -1 after a single successful MoveNext.
    STDMETHOD(get_EOF)(VARIANT_BOOL *pb) override { return E_NOTIMPL; }
    STDMETHOD(get_Fields)(Fields **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(get_LockType)(LONG *plLockType) override { return E_NOTIMPL; }
    STDMETHOD(put_LockType)(LONG lLockType) override { return E_NOTIMPL; }
    STDMETHOD(get_MaxRecords)(LongPtr *plMaxRecords) override { return E_NOTIMPL; }
    STDMETHOD(put_MaxRecords)(LongPtr lMaxRecords) override { return E_NOTIMPL; }
    STDMETHOD(get_RecordCount)(LongPtr *pl) override { return E_NOTIMPL; }
    STDMETHOD(putref_Source)(IDispatch *pcmd) override { return E_NOTIMPL; }
    STDMETHOD(put_Source)(BSTR bstrConn) override { return E_NOTIMPL; }
    // The source is set as a BSTR or an object but read back as a VARIANT, so a subclass that
    // keeps the text has to wrap a copy of it with type VT_BSTR here.
    STDMETHOD(get_Source)(VARIANT *pvSource) override { return E_NOTIMPL; }
    STDMETHOD(AddNew)(VARIANT FieldList, VARIANT Values) override { return E_NOTIMPL; }
    STDMETHOD(CancelUpdate)(void) override { return E_NOTIMPL; }
    STDMETHOD(Close)(void) override { return E_NOTIMPL; }
    STDMETHOD(Delete)(LONG AffectRecords) override { return E_NOTIMPL; }
    // The parameter named Fields hides the type Ado::Fields for the rest of this declaration,
    // which is harmless because the type is not needed there. VARIANT inputs are passed by value
    // but their contents still belong to the caller, so an override must not clear them.
    STDMETHOD(GetRows)(long Rows, VARIANT Start, VARIANT Fields, VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(Move)(LongPtr NumRecords, VARIANT Start) override { return E_NOTIMPL; }
    // While this fails the position never advances, so a read loop that tests only get_EOF and
    // ignores this result would not end if get_EOF is overridden to report a row.
    STDMETHOD(MoveNext)(void) override { return E_NOTIMPL; }
    STDMETHOD(MovePrevious)(void) override { return E_NOTIMPL; }
    STDMETHOD(MoveFirst)(void) override { return E_NOTIMPL; }
    STDMETHOD(MoveLast)(void) override { return E_NOTIMPL; }
    STDMETHOD(Open)(VARIANT Source, VARIANT ActiveConnection, LONG CursorType, LONG LockType, LONG Options) override { return E_NOTIMPL; }
    STDMETHOD(Requery)(LONG Options) override { return E_NOTIMPL; }
    // The _x methods, here and for Clone and Save below, are distinct slots beside the plainly
    // named ones. Resync and Clone take an extra argument and Save takes a VARIANT instead of a
    // BSTR, so an override serves only the signature it repeats.
    STDMETHOD(_xResync)(LONG AffectRecords) override { return E_NOTIMPL; }
    STDMETHOD(Update)(VARIANT Fields, VARIANT Values) override { return E_NOTIMPL; }
    STDMETHOD(get_AbsolutePage)(LongPtr *pl) override { return E_NOTIMPL; }
    STDMETHOD(put_AbsolutePage)(LongPtr Page) override { return E_NOTIMPL; }
    STDMETHOD(get_EditMode)(LONG *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_Filter)(VARIANT *Criteria) override { return E_NOTIMPL; }
    STDMETHOD(put_Filter)(VARIANT Criteria) override { return E_NOTIMPL; }
    STDMETHOD(get_PageCount)(LongPtr *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_PageSize)(long *pl) override { return E_NOTIMPL; }
    STDMETHOD(put_PageSize)(long PageSize) override { return E_NOTIMPL; }
    STDMETHOD(get_Sort)(BSTR *Criteria) override { return E_NOTIMPL; }
    STDMETHOD(put_Sort)(BSTR Criteria) override { return E_NOTIMPL; }
    STDMETHOD(get_Status)(long *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_State)(LONG *plObjState) override { return E_NOTIMPL; }
    STDMETHOD(_xClone)(Recordset **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(UpdateBatch)(LONG AffectRecords) override { return E_NOTIMPL; }
    STDMETHOD(CancelBatch)(LONG AffectRecords) override { return E_NOTIMPL; }
    STDMETHOD(get_CursorLocation)(LONG *plCursorLoc) override { return E_NOTIMPL; }
    STDMETHOD(put_CursorLocation)(LONG lCursorLoc) override { return E_NOTIMPL; }
    // A subclass standing for a batch with several results overrides this to hand out the next
    // recordset. Otherwise a caller that loops over results stops at the failure code, not at a
    // null recordset.
    STDMETHOD(NextRecordset)(VARIANT *RecordsAffected, Recordset **ppiRs) override { return E_NOTIMPL; }
    STDMETHOD(Supports)(LONG CursorOptions, VARIANT_BOOL *pb) override { return E_NOTIMPL; }
    STDMETHOD(get_Collect)(VARIANT Index, VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(put_Collect)(VARIANT Index, VARIANT value) override { return E_NOTIMPL; }
    STDMETHOD(get_MarshalOptions)(LONG *peMarshal) override { return E_NOTIMPL; }
    STDMETHOD(put_MarshalOptions)(LONG eMarshal) override { return E_NOTIMPL; }
    STDMETHOD(Find)(BSTR Criteria, LongPtr SkipRecords, LONG SearchDirection, VARIANT Start) override { return E_NOTIMPL; }
    STDMETHOD(Cancel)(void) override { return E_NOTIMPL; }
    STDMETHOD(get_DataSource)(IUnknown **ppunkDataSource) override { return E_NOTIMPL; }
    STDMETHOD(putref_DataSource)(IUnknown *punkDataSource) override { return E_NOTIMPL; }
    STDMETHOD(_xSave)(BSTR FileName, LONG PersistFormat) override { return E_NOTIMPL; }
    STDMETHOD(get_ActiveCommand)(IDispatch **ppCmd) override { return E_NOTIMPL; }
    STDMETHOD(put_StayInSync)(VARIANT_BOOL bStayInSync) override { return E_NOTIMPL; }
    STDMETHOD(get_StayInSync)(VARIANT_BOOL *pbStayInSync) override { return E_NOTIMPL; }
    STDMETHOD(GetString)(LONG StringFormat, long NumRows, BSTR ColumnDelimeter, BSTR RowDelimeter, BSTR NullExpr, BSTR *pRetString) override { return E_NOTIMPL; }
    STDMETHOD(get_DataMember)(BSTR *pbstrDataMember) override { return E_NOTIMPL; }
    STDMETHOD(put_DataMember)(BSTR bstrDataMember) override { return E_NOTIMPL; }
    STDMETHOD(CompareBookmarks)(VARIANT Bookmark1, VARIANT Bookmark2, LONG *pCompare) override { return E_NOTIMPL; }
    STDMETHOD(Clone)(LONG LockType, Recordset **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(Resync)(LONG AffectRecords, LONG ResyncValues) override { return E_NOTIMPL; }
    STDMETHOD(Seek)(VARIANT KeyValues, LONG SeekOption) override { return E_NOTIMPL; }
    STDMETHOD(put_Index)(BSTR Index) override { return E_NOTIMPL; }
    STDMETHOD(get_Index)(BSTR *pbstrIndex) override { return E_NOTIMPL; }
    STDMETHOD(Save)(VARIANT Destination, LONG PersistFormat) override { return E_NOTIMPL; }
};

// Base for a fake column collection, the step between a recordset's get_Fields and a single field.
// A subclass generally overrides get_Item, and get_Count too if its caller walks the columns by
// number.
class StubFields : public Ado::Fields {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(long *c) override { return E_NOTIMPL; }
    // With no enumerator, for-each style access fails, leaving get_Count and get_Item as the way
    // through the collection once a subclass serves them.
    STDMETHOD(_NewEnum)(IUnknown **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(Refresh)(void) override { return E_NOTIMPL; }
    // The index is a VARIANT because ADO callers may pass a column's position or its name, so an
    // override has to look at the variant type before reading it. Positions start at 0: with a
    // count of 2, the valid ones are 0 and 1.
    STDMETHOD(get_Item)(VARIANT Index, Field **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(_Append)(BSTR Name, LONG Type, LongPtr DefinedSize, LONG Attrib) override { return E_NOTIMPL; }
    STDMETHOD(Delete)(VARIANT Index) override { return E_NOTIMPL; }
    STDMETHOD(Append)(BSTR Name, LONG Type, LongPtr DefinedSize, LONG Attrib, VARIANT FieldValue) override { return E_NOTIMPL; }
    STDMETHOD(Update)(void) override { return E_NOTIMPL; }
    STDMETHOD(Resync)(LONG ResyncValues) override { return E_NOTIMPL; }
    STDMETHOD(CancelUpdate)(void) override { return E_NOTIMPL; }
};

// Base for a fake column. Name, type, size and value are answered by separate methods with no
// shared storage, so a subclass must keep them consistent itself, for example the type from
// get_Type with the variant type that get_Value yields.
class StubField : public Ado::Field {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Properties)(Properties **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(get_ActualSize)(LongPtr *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_Attributes)(long *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_DefinedSize)(LongPtr *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_Name)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(get_Type)(LONG *pDataType) override { return E_NOTIMPL; }
    // The caller clears the returned VARIANT, so an override has to give it a value of its own,
    // for example through VariantCopy. Copying the struct bytes of a stored string would lead to
    // the same BSTR being freed twice.
    STDMETHOD(get_Value)(VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(put_Value)(VARIANT Val) override { return E_NOTIMPL; }
    STDMETHOD(get_Precision)(BYTE *pbPrecision) override { return E_NOTIMPL; }
    STDMETHOD(get_NumericScale)(BYTE *pbNumericScale) override { return E_NOTIMPL; }
    STDMETHOD(AppendChunk)(VARIANT Data) override { return E_NOTIMPL; }
    STDMETHOD(GetChunk)(long Length, VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(get_OriginalValue)(VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(get_UnderlyingValue)(VARIANT *pvar) override { return E_NOTIMPL; }
    STDMETHOD(get_DataFormat)(IUnknown **ppiDF) override { return E_NOTIMPL; }
    STDMETHOD(putref_DataFormat)(IUnknown *piDF) override { return E_NOTIMPL; }
    STDMETHOD(put_Precision)(BYTE bPrecision) override { return E_NOTIMPL; }
    STDMETHOD(put_NumericScale)(BYTE bScale) override { return E_NOTIMPL; }
    STDMETHOD(put_Type)(LONG DataType) override { return E_NOTIMPL; }
    STDMETHOD(put_DefinedSize)(LongPtr lSize) override { return E_NOTIMPL; }
    STDMETHOD(put_Attributes)(long lAttributes) override { return E_NOTIMPL; }
    STDMETHOD(get_Status)(long *pFStatus) override { return E_NOTIMPL; }
};

// Base for a fake error collection, the object a connection's get_Errors would return. It holds no
// errors and does not report a count of 0 either: get_Count fails and leaves its output unwritten.
class StubErrors : public Ado::Errors {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(long *c) override { return E_NOTIMPL; }
    STDMETHOD(_NewEnum)(IUnknown **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(Refresh)(void) override { return E_NOTIMPL; }
    STDMETHOD(get_Item)(VARIANT Index, Error **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(Clear)(void) override { return E_NOTIMPL; }
};

// Base for one entry of the error collection. Each detail fails by itself, so a subclass can
// supply just the number and description while a caller asking for the SQL state still gets
// E_NOTIMPL.
class StubError : public Ado::Error {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Number)(long *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_Source)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(get_Description)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(get_HelpFile)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(get_HelpContext)(long *pl) override { return E_NOTIMPL; }
    STDMETHOD(get_SQLState)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(get_NativeError)(long *pl) override { return E_NOTIMPL; }
};

// Base for the property collection that connections, recordsets and fields expose through
// get_Properties. Those stubs do not create one, so a subclass of this class is reached only if
// the owner's get_Properties is overridden as well.
class StubProperties : public Ado::Properties {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(long *c) override { return E_NOTIMPL; }
    STDMETHOD(_NewEnum)(IUnknown **ppvObject) override { return E_NOTIMPL; }
    STDMETHOD(Refresh)(void) override { return E_NOTIMPL; }
    STDMETHOD(get_Item)(VARIANT Index, Property **ppvObject) override { return E_NOTIMPL; }
};

// Base for a single named property, as returned by a property collection's get_Item. Since
// put_Value stores nothing, a subclass whose caller sets a value and reads it back has to override
// both accessors over the same storage.
class StubProperty : public Ado::Property {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override { if (n) *n = 0; return S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(get_Value)(VARIANT *pval) override { return E_NOTIMPL; }
    STDMETHOD(put_Value)(VARIANT val) override { return E_NOTIMPL; }
    STDMETHOD(get_Name)(BSTR *pbstr) override { return E_NOTIMPL; }
    STDMETHOD(get_Type)(LONG *ptype) override { return E_NOTIMPL; }
    STDMETHOD(get_Attributes)(long *plAttributes) override { return E_NOTIMPL; }
    STDMETHOD(put_Attributes)(long lAttributes) override { return E_NOTIMPL; }
};

