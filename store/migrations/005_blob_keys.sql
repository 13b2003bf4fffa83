-- The object's key in the workspace owner's Pelm storage; null for folder and S3 stores.
ALTER TABLE objects ADD COLUMN blob_key text;
