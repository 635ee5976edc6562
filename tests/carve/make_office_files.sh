#!/usr/bin/env bash
# Makes small office documents with LibreOffice in headless mode, once per
# folder (callers share one folder and hold `flock DIR/lock` around this):
#   bash make_office_files.sh DIR
# leaves in DIR: doc.{docx,odt,doc,epub}, sheet.{xlsx,ods,xls},
# slides.{pptx,odp,ppt}, and the stamp `done` when all of them were made.
# Each kind of document is converted by its own LibreOffice, in parallel.
set -euo pipefail
dir="$1"
[ -f "$dir/done" ] && exit 0
mkdir -p "$dir/in"
cd "$dir"
{
  echo "Relvane carving test"
  for i in $(seq 1 40); do echo "Paragraph $i of a document that a card once held."; done
} > in/doc.txt
{
  echo "item,count,price"
  for i in $(seq 1 60); do echo "item $i,$i,$((i * 3)).50"; done
} > in/sheet.csv
cat > in/slides.fodp <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="16cm" svg:height="3cm">
   <draw:text-box><text:p>Relvane carving test</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="two"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="16cm" svg:height="3cm">
   <draw:text-box><text:p>A second slide</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body>
</office:document>
XML

convert_all() {  # input, then the target extensions, one LibreOffice run each
  local input="$1" profile="$dir/profile-${1%%.*}"
  shift
  for extension in "$@"; do
    soffice "-env:UserInstallation=file://$profile" --headless --norestore \
      --convert-to "$extension" --outdir "$dir" "in/$input" > /dev/null 2>&1
  done
}
convert_all doc.txt docx odt doc epub &
convert_all sheet.csv xlsx ods xls &
convert_all slides.fodp pptx odp ppt &
wait
for f in doc.docx doc.odt doc.doc doc.epub sheet.xlsx sheet.ods sheet.xls slides.pptx slides.odp slides.ppt; do
  [ -s "$f" ] || { echo "LibreOffice did not make $f" >&2; exit 1; }
done
rm -rf "$dir"/profile-* in
touch done
